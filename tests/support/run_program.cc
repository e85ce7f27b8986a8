// The launcher of the end-to-end tests. Its contract is in run_program.h;
// why each part is built as it is stands beside the part.

#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include "tests/support/failing_system_call.h"
#include "tests/support/seqpacket.h"
#include "tests/support/temp_file.h"
#include "tests/support/unique_fd.h"

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Passed on from this process's environment: they tune the sanitizers of a
// sanitized build, and a test run may need them to reach the program (a run
// under strace does: tests/README.md).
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
    const std::string prefix = std::string(name) + "=";
    const char* value = std::getenv(std::string(name).c_str());
    if (value != nullptr && std::ranges::none_of(env, [&prefix](const std::string& variable) {
          return variable.starts_with(prefix);
        })) {
      all.push_back(prefix + value);
    }
  }
  return all;
}

// The file-size limit the program starts with. Into a file, the kernel holds
// the cap on bytes: the file may grow one byte past it, which shows that the
// program passed it, and the program's next write ends it by SIGXFSZ (or
// fails, if it ignores the signal).
std::optional<rlim_t> FileLimitOf(const Launch& launch, const Limits& limits) {
  if (launch.out != Stdout::kFile) {
    return launch.fileLimit;
  }
  const rlim_t pastTheCap = std::min<rlim_t>(limits.maxBytes, RLIM_INFINITY - 1) + 1;
  return std::min(launch.fileLimit.value_or(pastTheCap), pastTheCap);
}

// A pipe, both ends close-on-exec: {read end, write end}. Throws on failure.
std::pair<UniqueFd, UniqueFd> Pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    ThrowErrno("pipe2");
  }
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// In the child: reports on `reportFd` why it cannot become the program, its
// errno and then the name of the call that failed, in one write, and ends.
[[noreturn]] void FailChild(int reportFd, const char* call, int error) {
  std::array<char, 128> record{};
  const std::size_t length = std::min(std::strlen(call), record.size() - sizeof error);
  std::memcpy(record.data(), &error, sizeof error);
  std::memcpy(record.data() + sizeof error, call, length);
  static_cast<void>(::write(reportFd, record.data(), sizeof error + length));
  ::_exit(127);
}

// What the child needs to become the program, made ready before the fork.
struct ChildSetup {
  int out;       // becomes standard output; -1 for none (Stdout::kClosed)
  int input;     // becomes standard input
  int errors;    // becomes standard error
  int report;    // close-on-exec: where the child says why it cannot start the program
  pid_t parent;  // the test, which the program must not outlive
  std::optional<rlim_t> fileLimit;
};

// In the child, between fork and exec: sets up what `launch` and `setup`
// ask for and becomes the program, or reports the call that failed and its
// errno on `setup.report` and ends. Makes system calls only, as a child of
// fork must.
[[noreturn]] void BecomeTheProgram(const Launch& launch, const ChildSetup& setup,
                                   char* const argv[], char* const envp[]) {
  const auto check = [&setup](bool ok, const char* call) {
    if (!ok) {
      FailChild(setup.report, call, errno);
    }
  };
  // If the test dies while the program hangs, killed by its runner's
  // timeout say, the program goes with it.
  check(::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0, "prctl PR_SET_PDEATHSIG");
  if (::getppid() != setup.parent) {
    ::_exit(127);  // it died before the line above; nobody is left to report to
  }
  // The launcher's descriptors are all above 2, which the test program's
  // main keeps open, so none is overwritten here.
  check(::dup2(setup.input, STDIN_FILENO) == STDIN_FILENO, "dup2 onto standard input");
  if (setup.out >= 0) {
    check(::dup2(setup.out, STDOUT_FILENO) == STDOUT_FILENO, "dup2 onto standard output");
  } else {
    check(::close(STDOUT_FILENO) == 0 || errno == EBADF, "close standard output");
  }
  check(::dup2(setup.errors, STDERR_FILENO) == STDERR_FILENO, "dup2 onto standard error");
  // An ignored signal stays ignored across exec, and a blocked one blocked:
  // the program starts with what `launch` says, whatever the test runner
  // set (nohup, a shell's background job, an IDE's adapter). sigaction
  // refuses SIGKILL, SIGSTOP and the C library's own signals, which nobody
  // can have ignored.
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    check(::sigaction(signal, &action, nullptr) == 0 || errno == EINVAL, "sigaction SIG_DFL");
  }
  action.sa_handler = SIG_IGN;
  for (const int signal : launch.ignoredSignals) {
    check(::sigaction(signal, &action, nullptr) == 0, "sigaction SIG_IGN");
  }
  sigset_t none;
  check(sigemptyset(&none) == 0 && ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0, "sigprocmask");
  // A signal that ends the program leaves no core file.
  const rlimit noCore{0, 0};
  check(::setrlimit(RLIMIT_CORE, &noCore) == 0, "setrlimit RLIMIT_CORE");
  if (setup.fileLimit) {
    // The hard limit too, so that the program cannot lift it (a wrapper
    // script's `ulimit -f unlimited`, say) and flood its file after all.
    const rlimit size{*setup.fileLimit, *setup.fileLimit};
    check(::setrlimit(RLIMIT_FSIZE, &size) == 0, "setrlimit RLIMIT_FSIZE");
  }
  if (launch.closeError != 0) {
    if (const int error = FailSystemCall(__NR_close, launch.closeError, {{0, STDOUT_FILENO}})) {
      FailChild(setup.report, "make close fail (seccomp)", error);
    }
  }
  if (launch.failingWrite) {
    const FailingWrite& failing = *launch.failingWrite;
    if (const int error =
            FailSystemCall(__NR_write, failing.error, {{0, STDOUT_FILENO}, {2, failing.size}})) {
      FailChild(setup.report, "make write fail (seccomp)", error);
    }
  }
  ::execve(argv[0], argv, envp);
  FailChild(setup.report, "execve", errno);
}

// Reads what the pipe `fd` holds, waiting for it if it holds nothing yet,
// and appends it to `text`. Returns false at the end of the stream. Throws
// if the read fails.
bool ReadSome(int fd, std::string& text) {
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
    return size > 0;
  }
}

// Reads the child's report of why it cannot become the program, until the
// pipe ends: at the exec, which closes it, or at the child's exit. Returns
// the errno and the call it names, or nullopt for an empty report: the
// program has started.
std::optional<std::pair<int, std::string>> StartFailure(int fd) {
  std::string report;
  while (ReadSome(fd, report)) {
  }
  if (report.empty()) {
    return std::nullopt;
  }
  int error = 0;
  const std::size_t size = std::min(sizeof error, report.size());
  std::memcpy(&error, report.data(), size);
  return std::pair{error, report.substr(size)};
}

// The program, this process's child from its fork until it is reaped. If
// the launcher throws before it is reaped, the destructor kills and reaps
// it; where the kill is refused, it is left.
class Child {
 public:
  Child(const std::string& program, pid_t pid)
      : name_(program + " (pid " + std::to_string(pid) + ")"), pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_ && ::kill(pid_, SIGKILL) == 0) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  [[nodiscard]] pid_t Pid() const { return pid_; }

  // Sends the program SIGKILL. Throws, naming it, if the kill is refused.
  void Kill() const {
    if (::kill(pid_, SIGKILL) != 0) {
      ThrowErrno("cannot kill " + name_);
    }
  }

  // Waits for the program's end, reaps it, and returns its wait status.
  // A tracer of the program (strace -f, say) is told of its end first, and
  // this waits until it has let the program go.
  int Reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) {
        ThrowErrno("waitpid");
      }
    }
    reaped_ = true;
    return status;
  }

 private:
  std::string name_;  // "<program> (pid <pid>)", for messages
  pid_t pid_;
  bool reaped_ = false;
};

// Where the program's standard output goes, made ready before it starts.
struct StandardOutput {
  explicit StandardOutput(Stdout out) {
    switch (out) {
      case Stdout::kSocket:
        socket.emplace();
        break;
      case Stdout::kPipe:
        std::tie(reader, writer) = Pipe();
        break;
      case Stdout::kFile:
        file.emplace("run_program_stdout_");
        // Write-only, as a shell's `>` opens it.
        writer = UniqueFd(::open(file->Path().c_str(), O_WRONLY | O_CLOEXEC));
        if (writer.Get() < 0) {
          ThrowErrno("open " + file->Path());
        }
        break;
      case Stdout::kDevFull:
        writer = UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        if (writer.Get() < 0) {
          ThrowErrno("open /dev/full");
        }
        break;
      case Stdout::kClosed:
        break;
      case Stdout::kPipeWithoutReader:
        writer = Pipe().second;  // the read end closes at once
        break;
    }
  }

  // What the launcher reads while the program runs: the socket's read end,
  // or the pipe's; -1 for none.
  [[nodiscard]] int Read() const { return socket ? socket->ReadEnd() : reader.Get(); }

  // The descriptor that becomes the program's standard output; -1 for none.
  [[nodiscard]] int ForTheProgram() const { return socket ? socket->WriteEnd() : writer.Get(); }

  // Closes what only the program must hold, so that reading ends with it.
  void CloseTheProgramsEnd() {
    if (socket) {
      socket->CloseWriteEnd();
    }
    writer.Reset();
  }

  std::optional<SeqPacketPair> socket;
  std::optional<TempFile> file;
  UniqueFd reader;  // the launcher's end of Stdout::kPipe
  UniqueFd writer;  // the program's end of a pipe, or its file, or /dev/full
};

// What the launcher read while the program ran, and what it found.
struct Collected {
  std::vector<std::string> writes;  // on the socket
  std::string output;               // on a pipe or in the file
  std::string errors;               // standard error
  std::string overflow;             // the cap the program passed, if it passed one
  std::string kept;                 // what is kept of what passed it
  bool killed = false;              // at the cap it passed, or else at the run limit
  int status = 0;                   // its wait status
};

// Watches one run: reads standard error and the program's output as they
// come, keeping them within the caps, until the program exits, or passes a
// cap or the run limit, which kill it. Then reaps the program, reads what
// the streams still hold, and the file it wrote, if it wrote one.
class Watch {
 public:
  Watch(Child& child, int exitFd, int errors, StandardOutput& out, const Limits& limits)
      : child_(child),
        out_(out),
        limits_(limits),
        watched_{{{errors, POLLIN, 0}, {out.Read(), POLLIN, 0}, {exitFd, POLLIN, 0}}} {}

  Collected Run() {
    const Clock::time_point deadline = Clock::now() + limits_.run;
    bool exited = false;
    while (!exited && collected_.overflow.empty()) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) {
        break;
      }
      Poll(std::chrono::ceil<milliseconds>(deadline - now));
      exited = watched_[kExit].revents != 0;
    }
    if (!exited) {
      collected_.killed = true;
      child_.Kill();
    }
    collected_.status = child_.Reap();
    // The program has ended, and its descriptors with it: what the streams
    // hold is all it wrote, read without waiting for more (past a cap,
    // nothing more is kept).
    watched_[kExit].fd = -1;  // a pidfd stays readable
    while (collected_.overflow.empty() && Poll(milliseconds(0)) > 0) {
    }
    if (out_.file) {
      ReadFile();
    }
    return std::move(collected_);
  }

 private:
  // What is watched; a negative descriptor, which poll skips, has ended.
  enum { kErrors, kOutput, kExit };

  // Waits up to `timeout` for a stream to be ready or the program to exit,
  // reads what is ready, and returns how many were.
  int Poll(milliseconds timeout) {
    const int ready = ::poll(watched_.data(), watched_.size(), static_cast<int>(timeout.count()));
    if (ready < 0 && errno != EINTR) {
      ThrowErrno("poll");
    }
    if (ready <= 0) {
      return 0;
    }
    if (watched_[kErrors].revents != 0) {
      ReadBytes(watched_[kErrors].fd, collected_.errors, "standard error");
    }
    if (watched_[kOutput].revents != 0) {
      if (out_.socket) {
        ReadWrite();
      } else {
        ReadBytes(watched_[kOutput].fd, collected_.output, "standard output");
      }
    }
    return ready;
  }

  // Records that the program passed a cap, once: what it did, and what of
  // it is kept.
  void Overflow(std::string what, std::string kept) {
    if (collected_.overflow.empty()) {
      collected_.overflow = std::move(what);
      collected_.kept = std::move(kept);
    }
  }

  // Records that the program wrote more than the cap on bytes to `name`.
  void TooManyBytes(const std::string& name, const std::string& kept) {
    Overflow("wrote more than " + std::to_string(limits_.maxBytes) + " bytes to " + name, kept);
  }

  // Bytes are kept up to the cap; past it the rest is dropped, and the
  // program killed. Sets `fd` to -1 at the end of the stream.
  void ReadBytes(int& fd, std::string& text, const std::string& name) {
    std::string chunk;
    if (!ReadSome(fd, chunk)) {
      fd = -1;
    }
    const std::size_t room = limits_.maxBytes - text.size();
    text.append(chunk, 0, std::min(room, chunk.size()));
    if (chunk.size() > room) {
      TooManyBytes(name, "the first " + std::to_string(limits_.maxBytes) + " are kept");
    }
  }

  // Once the program has been reaped: reads the file up to the cap. The
  // file-size limit kept it at most one byte past the cap.
  void ReadFile() {
    struct stat file{};
    if (::fstat(out_.file->Fd(), &file) != 0) {
      ThrowErrno("fstat " + out_.file->Path());
    }
    if (static_cast<std::size_t>(file.st_size) > limits_.maxBytes) {
      TooManyBytes("standard output",
                   "the first " + std::to_string(limits_.maxBytes) + " are kept");
    }
    collected_.output = out_.file->Contents(limits_.maxBytes);
  }

  // A write is kept whole if it stays within both caps on standard output;
  // the one that would pass a cap is dropped, and the program killed.
  void ReadWrite() {
    std::optional<std::string> write;
    try {
      write = out_.socket->Receive(SeqPacketPair::Wait::kNo);
    } catch (const std::length_error&) {
      Overflow("made a write of more than " + std::to_string(SeqPacketPair::kMaxMessage) +
                   " bytes to standard output",
               "the writes before it are kept");
      return;
    }
    if (out_.socket->Ended()) {
      watched_[kOutput].fd = -1;
    }
    if (!write) {
      return;
    }
    if (collected_.writes.size() == limits_.maxWrites) {
      Overflow("made more than " + std::to_string(limits_.maxWrites) + " writes to standard output",
               "the first " + std::to_string(limits_.maxWrites) + " are kept");
    } else if (outputBytes_ + write->size() > limits_.maxBytes) {
      TooManyBytes("standard output", "the writes within them are kept");
    } else {
      outputBytes_ += write->size();
      collected_.writes.push_back(std::move(*write));
    }
  }

  Child& child_;
  StandardOutput& out_;
  const Limits& limits_;
  std::array<pollfd, 3> watched_;
  std::size_t outputBytes_ = 0;
  Collected collected_;
};

// The run's fault, from what the launcher found and had to do; empty if
// there was none.
std::string FaultOf(const Collected& collected, const Limits& limits) {
  // The program may have exited by itself just before the launcher killed
  // it; only a death by that SIGKILL says that the kill ended it.
  const bool killed =
      collected.killed && WIFSIGNALED(collected.status) && WTERMSIG(collected.status) == SIGKILL;
  if (!collected.overflow.empty()) {
    return "the program " + collected.overflow + (killed ? " and was killed; " : "; ") +
           collected.kept;
  }
  if (killed) {
    return "the program did not finish within " + Describe(limits.run) + " and was killed";
  }
  return "";
}

}  // namespace

Outcome RunProgram(const std::string& program, const Launch& launch, const Limits& given) {
  // The run limit, within what poll(2) can wait.
  Limits limits = given;
  limits.run =
      std::clamp(given.run, milliseconds(0), milliseconds(std::numeric_limits<int>::max()));
  const std::string cannotStart = "cannot start " + program + ": ";
  StandardOutput out(launch.out);
  auto [errRead, errWrite] = Pipe();
  // Nobody writes to the program's standard input, and this end stays open
  // until the run is over: a read of it blocks, where one of the runner's
  // /dev/null would return at once.
  auto [inRead, inWrite] = Pipe();
  // The child reports here why it could not start the program; a successful
  // exec closes it empty.
  auto [startRead, startWrite] = Pipe();

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> envStrings = EnvironmentOf(launch.env);
  const std::vector<char*> argv = NullTerminated(argStrings);
  const std::vector<char*> envp = NullTerminated(envStrings);
  const ChildSetup setup{out.ForTheProgram(), inRead.Get(), errWrite.Get(),
                         startWrite.Get(),    ::getpid(),   FileLimitOf(launch, limits)};

  const pid_t pid = ::fork();
  if (pid < 0) {
    ThrowErrno(cannotStart + "fork");
  }
  if (pid == 0) {
    BecomeTheProgram(launch, setup, argv.data(), envp.data());
  }
  Child child(program, pid);
  // Only the program holds the write ends now, so each read ends with it.
  out.CloseTheProgramsEnd();
  errWrite.Reset();
  startWrite.Reset();
  inRead.Reset();

  if (const auto failure = StartFailure(startRead.Get())) {
    child.Reap();
    throw std::system_error(failure->first, std::system_category(), cannotStart + failure->second);
  }
  // Called by its number: glibc 2.36 declares the wrapper without C
  // linkage, so C++ cannot link it.
  const UniqueFd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, child.Pid(), 0)));
  if (exitFd.Get() < 0) {
    ThrowErrno(cannotStart + "pidfd_open");
  }

  Collected collected = Watch(child, exitFd.Get(), errRead.Get(), out, limits).Run();

  Outcome outcome;
  if (WIFEXITED(collected.status)) {
    outcome.exitStatus = WEXITSTATUS(collected.status);
  } else if (WIFSIGNALED(collected.status)) {
    outcome.signal = WTERMSIG(collected.status);
  }
  outcome.fault = FaultOf(collected, limits);
  outcome.errors = std::move(collected.errors);
  outcome.writes = std::move(collected.writes);
  outcome.output =
      out.socket ? std::accumulate(outcome.writes.begin(), outcome.writes.end(), std::string())
                 : std::move(collected.output);
  return outcome;
}

}  // namespace test_support
