#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "tests/support/failing_system_call.h"
#include "tests/support/seqpacket.h"
#include "tests/support/temp_file.h"
#include "tests/support/unique_fd.h"

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the program's end is looked for when pidfd_open(2), which would
// say at once, is refused: by an older kernel, valgrind 3.19 or a sandbox.
constexpr milliseconds kExitCheckInterval{10};

// Passed on from this process's environment: they tune the sanitizers of a
// sanitized build, and a test run may need them to reach the program (under
// strace, LeakSanitizer cannot run and must be turned off).
constexpr std::array<std::string_view, 3> kSanitizerOptions{"ASAN_OPTIONS", "UBSAN_OPTIONS",
                                                            "LSAN_OPTIONS"};

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::system_category(), what);
}

// "20 s", or "250 ms" when not a whole number of seconds.
std::string Describe(milliseconds duration) {
  return duration.count() % 1000 == 0 ? std::to_string(duration.count() / 1000) + " s"
                                      : std::to_string(duration.count()) + " ms";
}

// The C strings of `strings`, followed by a null pointer, as execve takes them.
std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// `env`, and the sanitizers' options of this process that it does not set.
std::vector<std::string> EnvironmentOf(const std::vector<std::string>& env) {
  std::vector<std::string> all = env;
  for (const std::string_view name : kSanitizerOptions) {
    const std::string variableName(name);
    const std::string prefix = variableName + "=";
    const char* value = std::getenv(variableName.c_str());
    if (value != nullptr && std::ranges::none_of(env, [&prefix](const std::string& variable) {
          return variable.starts_with(prefix);
        })) {
      all.push_back(prefix + value);
    }
  }
  return all;
}

// A pipe, both ends close-on-exec: {read end, write end}. Throws on failure.
std::pair<UniqueFd, UniqueFd> Pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    ThrowErrno("pipe2");
  }
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Why the child could not become the program: what failed, and its errno.
// `what` points at a string literal, which the child shares with its parent.
struct ChildFailure {
  const char* what;
  int error;
};

// In the child: reports what failed to the parent and ends.
[[noreturn]] void FailChild(int reportFd, const char* what, int error) {
  const ChildFailure failure{what, error};
  static_cast<void>(::write(reportFd, &failure, sizeof failure));
  ::_exit(127);
}

// The descriptors the child makes the program's own, and whom it reports to.
struct ChildFds {
  int socket;    // Stdout::kSocket
  int file;      // Stdout::kLimitedFile
  int pipe;      // Stdout::kPipeWithoutReader
  int input;     // standard input, always
  int errors;    // standard error, always
  int report;    // close-on-exec: where the child says why it cannot start the program
  pid_t parent;  // the test, which the program must not outlive
};

// In the child, between fork and exec: sets up what `launch` asks for and
// becomes the program, or reports the call that failed and its errno on
// `fds.report` and ends. Makes system calls only, as a child of fork must.
[[noreturn]] void BecomeTheProgram(const Launch& launch, ChildFds fds, char* const argv[],
                                   char* const envp[]) {
  // A test runner may start the test with descriptor 0, 1 or 2 closed, so
  // that a pipe of the launcher's got that number; the dup2 calls below
  // would overwrite it. Each moves above 2 first, the report's before all.
  for (int* fd : {&fds.report, &fds.socket, &fds.file, &fds.pipe, &fds.input, &fds.errors}) {
    if (*fd >= 0 && *fd <= STDERR_FILENO) {
      const int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (moved < 0) {
        FailChild(fds.report, "fcntl F_DUPFD_CLOEXEC",
                  errno);  // the report's old number still works
      }
      *fd = moved;
    }
  }
  const auto check = [&fds](bool ok, const char* what) {
    if (!ok) {
      FailChild(fds.report, what, errno);
    }
  };
  // Its own process group, so that whatever it starts is killed with it.
  check(::setpgid(0, 0) == 0, "setpgid");
  // If the test dies, killed by ctest's timeout say, the program goes with it.
  check(::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0, "prctl PR_SET_PDEATHSIG");
  if (::getppid() != fds.parent) {
    ::_exit(127);  // it died before the line above; nobody is left to report to
  }
  int out = -1;
  switch (launch.out) {
    case Stdout::kSocket:
      out = fds.socket;
      break;
    case Stdout::kDevFull:
      out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      check(out >= 0, "open /dev/full");
      break;
    case Stdout::kClosed:
      check(::close(STDOUT_FILENO) == 0 || errno == EBADF, "close standard output");
      break;
    case Stdout::kLimitedFile:
      out = fds.file;
      break;
    case Stdout::kPipeWithoutReader:
      out = fds.pipe;
      break;
  }
  check(::dup2(fds.input, STDIN_FILENO) == STDIN_FILENO, "dup2 onto standard input");
  if (out >= 0) {
    check(::dup2(out, STDOUT_FILENO) == STDOUT_FILENO, "dup2 onto standard output");
  }
  check(::dup2(fds.errors, STDERR_FILENO) == STDERR_FILENO, "dup2 onto standard error");
  // The program gets standard input, output and error, and nothing more.
  check(::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0, "close_range");
  // A blocked signal stays blocked across exec, and so does an ignored one:
  // the program starts with what `launch` says, whatever the test runner
  // set. A signal that ends the program leaves no core file.
  sigset_t none;
  check(sigemptyset(&none) == 0 && ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0, "sigprocmask");
  for (const int signal : {SIGPIPE, SIGXFSZ}) {
    check(std::signal(signal, SIG_DFL) != SIG_ERR, "signal SIG_DFL");
  }
  for (const int signal : launch.ignoredSignals) {
    check(std::signal(signal, SIG_IGN) != SIG_ERR, "signal SIG_IGN");
  }
  const rlimit noCore{0, 0};
  check(::setrlimit(RLIMIT_CORE, &noCore) == 0, "setrlimit RLIMIT_CORE");
  if (launch.out == Stdout::kLimitedFile) {
    rlimit size{};
    check(::getrlimit(RLIMIT_FSIZE, &size) == 0, "getrlimit RLIMIT_FSIZE");
    size.rlim_cur = launch.fileLimit;
    check(::setrlimit(RLIMIT_FSIZE, &size) == 0, "setrlimit RLIMIT_FSIZE");
  }
  if (launch.closeError != 0) {
    if (const int error = FailSystemCall(__NR_close, launch.closeError, STDOUT_FILENO)) {
      FailChild(fds.report, "make close fail (seccomp)", error);
    }
  }
  ::execve(argv[0], argv, envp);
  FailChild(fds.report, "execve", errno);
}

// Gives SIGCHLD its default action until destroyed, then restores the one
// it had. Ignored (SIG_IGN or SA_NOCLDWAIT), the kernel would reap the
// program at its end and its status would be lost; a handler could reap it
// first.
class DefaultSigchld {
 public:
  DefaultSigchld() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    if (sigemptyset(&action.sa_mask) != 0 || ::sigaction(SIGCHLD, &action, &saved_) != 0) {
      ThrowErrno("sigaction SIGCHLD");
    }
  }
  DefaultSigchld(const DefaultSigchld&) = delete;
  DefaultSigchld& operator=(const DefaultSigchld&) = delete;
  ~DefaultSigchld() { ::sigaction(SIGCHLD, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

// A started program, the leader of its own process group. It is reaped only
// by `Reap`, after the launcher is done signalling: until then it stays a
// zombie once it has exited, and its pid and group id cannot pass to another
// process. Killed with its group and reaped when destroyed, if it still is
// not, so that a test that throws leaves nothing running.
class Child {
 public:
  // Takes charge of `pid`, just forked.
  explicit Child(pid_t pid) : pid_(pid) {
    // The child puts itself into a group of its own too; whichever runs
    // first does it, so that `KillGroup` reaches it from now on. This one
    // fails once the child has done so and run the program: no matter.
    static_cast<void>(::setpgid(pid_, pid_));
    // Called by its number: glibc 2.36 declares the wrapper without C
    // linkage, so C++ cannot link it. Refused, the end is polled for.
    ended_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    KillGroup();
    while (!status_ && ::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  // Readable once the program has exited; -1 when pidfd_open was refused.
  [[nodiscard]] int EndedFd() const { return ended_.Get(); }

  // Whether the program has exited. Does not reap it. Throws if it cannot
  // be told.
  bool HasExited() {
    if (!exited_) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
          errno != EINTR) {
        ThrowErrno("waitid");
      }
      exited_ = info.si_pid == pid_;
    }
    return exited_;
  }

  // Kills the program and every process in its group, unless it has been
  // reaped.
  void KillGroup() const {
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);  // should it have left its group
    }
  }

  // Waits for the program to end, reaps it, once, and returns its wait
  // status.
  int Reap() {
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, 0) == pid_) {
        status_ = status;
      } else if (errno != EINTR) {
        ThrowErrno("waitpid");
      }
    }
    return *status_;
  }

 private:
  pid_t pid_;
  UniqueFd ended_;
  bool exited_ = false;
  std::optional<int> status_;
};

// Reads what `fd` has ready and appends it to `text`. Returns the count
// read: 0 at end of file. Throws if the read fails.
std::size_t ReadSome(int fd, std::string& text) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t size = ::read(fd, buffer.data(), buffer.size());
    if (size < 0 && errno == EINTR) {
      continue;
    }
    if (size < 0) {
      ThrowErrno("read");
    }
    text.append(buffer.data(), static_cast<std::size_t>(size));
    return static_cast<std::size_t>(size);
  }
}

// What the launcher reads while the program runs, and what it had to do.
struct Collected {
  std::string startReport;  // why the child could not start the program, if it could not
  std::string errors;
  std::vector<std::string> writes;
  int status = 0;                     // the program's wait status
  std::string overflow;               // the cap the program passed, as a fault, if it passed one
  bool killedAtLimit = false;         // it was still running at the run limit, and was killed
  std::vector<const char*> heldOpen;  // the streams still open a grace after it exited
};

// Watches one run: reads the start report, standard error and the program's
// writes as they come, and keeps them within the caps, until each stream has
// ended and the program has exited. Kills the program's group when it runs
// past the run limit, passes a cap, or exits while something else holds its
// output; then reads on for the grace at most.
class Watch {
 public:
  Watch(Child& child, SeqPacketPair& socket, int startFd, int errorsFd, const Limits& limits)
      : child_(child),
        socket_(socket),
        limits_(limits),
        watched_{{{startFd, POLLIN, 0},
                  {errorsFd, POLLIN, 0},
                  {socket.ReadEnd(), POLLIN, 0},
                  {child.EndedFd(), POLLIN, 0}}},
        deadline_(Clock::now() + limits.run) {}

  Collected Run() {
    while (!stopped_ && !(StreamsEnded() && child_.HasExited())) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline_) {
        PassDeadline();
        continue;
      }
      auto timeout = std::chrono::ceil<milliseconds>(deadline_ - now);
      if (child_.EndedFd() < 0 && !child_.HasExited()) {
        timeout = std::min(timeout, kExitCheckInterval);
      }
      const int ready = ::poll(watched_.data(), watched_.size(), static_cast<int>(timeout.count()));
      if (ready < 0 && errno != EINTR) {
        ThrowErrno("poll");
      }
      if (ready > 0) {
        ReadReady();
      }
      if (child_.HasExited()) {
        watched_[kEnded].fd = -1;  // a pidfd stays readable
        if (phase_ == Phase::kRunning) {
          phase_ = Phase::kExited;
          deadline_ = Clock::now() + limits_.grace;
        }
      }
    }
    collected_.status = child_.Reap();
    return std::move(collected_);
  }

 private:
  // What is watched; a negative descriptor, which poll skips, has ended.
  enum { kStart, kErrors, kOutput, kEnded };
  // Until the program exits, the deadline is the run limit; once it has
  // exited, or has been killed, a grace on from then.
  enum class Phase { kRunning, kExited, kKilled };

  bool StreamsEnded() const {
    return watched_[kStart].fd < 0 && watched_[kErrors].fd < 0 && watched_[kOutput].fd < 0;
  }

  void PassDeadline() {
    switch (phase_) {
      case Phase::kRunning:
        collected_.killedAtLimit = true;
        Kill();
        break;
      case Phase::kExited:
        if (watched_[kOutput].fd >= 0) {
          collected_.heldOpen.push_back("standard output");
        }
        if (watched_[kErrors].fd >= 0) {
          collected_.heldOpen.push_back("standard error");
        }
        Kill();
        break;
      case Phase::kKilled:
        stopped_ = true;  // held by a process that left the group: given up
        break;
    }
  }

  void Kill() {
    child_.KillGroup();
    phase_ = Phase::kKilled;
    deadline_ = Clock::now() + limits_.grace;
  }

  // Records that the program passed a cap and kills it, once.
  void Overflow(std::string fault) {
    if (collected_.overflow.empty()) {
      collected_.overflow = std::move(fault);
      Kill();
    }
  }

  void ReadReady() {
    if (watched_[kStart].revents != 0 &&
        ReadSome(watched_[kStart].fd, collected_.startReport) == 0) {
      watched_[kStart].fd = -1;
    }
    if (watched_[kErrors].revents != 0) {
      ReadErrors();
    }
    if (watched_[kOutput].revents != 0) {
      ReadWrite();
    }
  }

  // Standard error is kept up to the cap on bytes; the rest is read and
  // dropped.
  void ReadErrors() {
    std::string chunk;
    if (ReadSome(watched_[kErrors].fd, chunk) == 0) {
      watched_[kErrors].fd = -1;
      return;
    }
    const std::size_t room = limits_.maxBytes - collected_.errors.size();
    collected_.errors.append(chunk, 0, std::min(room, chunk.size()));
    if (chunk.size() > room) {
      Overflow("the program wrote more than " + std::to_string(limits_.maxBytes) +
               " bytes to standard error and was killed; the first " +
               std::to_string(limits_.maxBytes) + " are kept");
    }
  }

  // A write is kept whole if it stays within both caps on standard output;
  // the one that would pass a cap, and every one after it, is dropped.
  void ReadWrite() {
    std::optional<std::string> write;
    try {
      write = socket_.Receive();
    } catch (const std::length_error&) {
      Overflow("the program made a write of more than " +
               std::to_string(SeqPacketPair::kMaxMessage) +
               " bytes to standard output and was killed; the writes before it are kept");
      return;
    }
    if (!write) {
      watched_[kOutput].fd = -1;
      return;
    }
    if (collected_.writes.size() == limits_.maxWrites) {
      Overflow("the program made more than " + std::to_string(limits_.maxWrites) +
               " writes to standard output and was killed; the first " +
               std::to_string(limits_.maxWrites) + " are kept");
    } else if (outputBytes_ + write->size() > limits_.maxBytes) {
      Overflow("the program wrote more than " + std::to_string(limits_.maxBytes) +
               " bytes to standard output and was killed; the writes within them are kept");
    }
    if (collected_.overflow.empty()) {
      outputBytes_ += write->size();
      collected_.writes.push_back(std::move(*write));
    }
  }

  Child& child_;
  SeqPacketPair& socket_;
  const Limits& limits_;
  std::array<pollfd, 4> watched_;
  Clock::time_point deadline_;
  Phase phase_ = Phase::kRunning;
  bool stopped_ = false;
  std::size_t outputBytes_ = 0;
  Collected collected_;
};

// The run's fault, from what the launcher had to do and how the program
// ended; empty if there was none.
std::string FaultOf(const Collected& collected, const Limits& limits) {
  if (!collected.overflow.empty()) {
    return collected.overflow;
  }
  // The program may have exited by itself just as the run limit passed; only
  // the SIGKILL sent then says that it had not finished.
  if (collected.killedAtLimit && WIFSIGNALED(collected.status) &&
      WTERMSIG(collected.status) == SIGKILL) {
    return "the program did not finish within " + Describe(limits.run) + " and was killed";
  }
  if (!collected.heldOpen.empty()) {
    std::string streams = collected.heldOpen.front();
    if (collected.heldOpen.size() > 1) {
      streams += std::string(" and ") + collected.heldOpen.back();
    }
    return "the program exited, but its " + streams + " stayed open " + Describe(limits.grace) +
           " after: a process it started held them, and every process in its group was killed";
  }
  return "";
}

}  // namespace

Outcome RunProgram(const std::string& program, const Launch& launch, const Limits& limits) {
  const std::string cannotStart = "cannot start " + program + ": ";
  SeqPacketPair socket;
  auto [errRead, errWrite] = Pipe();
  // Nobody writes to the program's standard input, and this end stays open
  // until the run is over: a read of it blocks.
  auto [inRead, inWrite] = Pipe();
  auto [outRead, outWrite] = Pipe();
  outRead.Reset();  // the program's output pipe never has a reader
  // The child reports here why it could not start the program; a successful
  // exec closes it empty.
  auto [startRead, startWrite] = Pipe();
  std::optional<TempFile> file;
  if (launch.out == Stdout::kLimitedFile) {
    file.emplace("run_program_stdout_");
  }

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> envStrings = EnvironmentOf(launch.env);
  const std::vector<char*> argv = NullTerminated(argStrings);
  const std::vector<char*> envp = NullTerminated(envStrings);
  const ChildFds fds{socket.WriteEnd(), file ? file->Fd() : -1, outWrite.Get(), inRead.Get(),
                     errWrite.Get(),    startWrite.Get(),       ::getpid()};

  const DefaultSigchld sigchld;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ThrowErrno(cannotStart + "fork");
  }
  if (pid == 0) {
    BecomeTheProgram(launch, fds, argv.data(), envp.data());
  }
  Child child(pid);
  // Only the program holds the write ends now, so each read ends with it.
  socket.CloseWriteEnd();
  errWrite.Reset();
  outWrite.Reset();
  startWrite.Reset();
  inRead.Reset();

  Collected collected = Watch(child, socket, startRead.Get(), errRead.Get(), limits).Run();

  if (!collected.startReport.empty()) {
    if (collected.startReport.size() != sizeof(ChildFailure)) {
      throw std::runtime_error(cannotStart + "the child's report of why is " +
                               std::to_string(collected.startReport.size()) + " bytes long, not " +
                               std::to_string(sizeof(ChildFailure)));
    }
    ChildFailure failure{};
    std::memcpy(&failure, collected.startReport.data(), sizeof failure);
    throw std::system_error(failure.error, std::system_category(), cannotStart + failure.what);
  }
  Outcome outcome;
  if (WIFEXITED(collected.status)) {
    outcome.exitStatus = WEXITSTATUS(collected.status);
  }
  if (WIFSIGNALED(collected.status)) {
    outcome.signal = WTERMSIG(collected.status);
  }
  outcome.fault = FaultOf(collected, limits);
  outcome.errors = std::move(collected.errors);
  outcome.writes = std::move(collected.writes);
  outcome.output =
      file ? file->Contents()
           : std::accumulate(outcome.writes.begin(), outcome.writes.end(), std::string());
  return outcome;
}

}  // namespace test_support
