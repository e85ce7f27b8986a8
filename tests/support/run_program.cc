#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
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
#include <exception>
#include <fstream>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "tests/support/failing_system_call.h"
#include "tests/support/processes.h"
#include "tests/support/seqpacket.h"
#include "tests/support/temp_file.h"
#include "tests/support/unique_fd.h"

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the program's exit is looked for when pidfd_open(2), which
// would report it, is refused (by valgrind 3.19 or a seccomp sandbox).
constexpr milliseconds kTick{10};

// How often the processes just killed are looked at again until they can
// be reaped: each is gone within microseconds.
constexpr milliseconds kReapTick{1};

// The longest a limit is taken to be: poll(2) waits no longer.
constexpr milliseconds kLongest{std::numeric_limits<int>::max()};

// Passed on from this process's environment: they tune the sanitizers of a
// sanitized build, and a test run may need them to reach the program (under
// strace, LeakSanitizer cannot run and must be turned off).
constexpr std::array<std::string_view, 3> kSanitizerOptions{"ASAN_OPTIONS", "UBSAN_OPTIONS",
                                                            "LSAN_OPTIONS"};

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::system_category(), what);
}

// `limits`, each time within what poll(2) can wait.
Limits Clamped(Limits limits) {
  limits.run = std::clamp(limits.run, milliseconds(0), kLongest);
  limits.kill = std::clamp(limits.kill, milliseconds(0), kLongest);
  return limits;
}

// `limit` from now.
Clock::time_point After(milliseconds limit) { return Clock::now() + limit; }

// "20 s", or "250 ms" when not a whole number of seconds.
std::string Describe(milliseconds duration) {
  return duration.count() % 1000 == 0 ? std::to_string(duration.count() / 1000) + " s"
                                      : std::to_string(duration.count()) + " ms";
}

// "1 process", "2 processes".
std::string Processes(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " process" : " processes");
}

// "process 1234 (stand_in)", or "process 1234" once its name cannot be read.
std::string NameOf(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  const std::string process = "process " + std::to_string(pid);
  return std::getline(comm, name) ? process + " (" + name + ")" : process;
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

// Makes `fd`, one of the launcher's read ends, non-blocking: what poll
// said was there may have been taken since by another reader.
void NonBlocking(const UniqueFd& fd) {
  if (::fcntl(fd.Get(), F_SETFL, O_NONBLOCK) != 0) {
    ThrowErrno("fcntl O_NONBLOCK");
  }
}

// A stream socket pair, both ends close-on-exec: {the launcher's end, which
// does not block, the program's end}. The launcher reads sockets, not
// pipes: a process that holds a pipe's lock (in a splice that waits) would
// stall a read of it beyond any signal, and only this process can take a
// lock on its own end of a socket.
std::pair<UniqueFd, UniqueFd> SocketToRead() {
  std::array<int, 2> ends{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
    ThrowErrno("socketpair");
  }
  std::pair<UniqueFd, UniqueFd> pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
  NonBlocking(pair.first);
  return pair;
}

// In the relay, between fork and _exit: copies the pipe `from` into the
// socket `to` until the pipe ends, holding no other descriptor. Makes
// system calls only, as a child of fork must.
[[noreturn]] void Relay(int from, int to, pid_t parent) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
    ::_exit(1);
  }
  const auto low = static_cast<unsigned>(std::min(from, to));
  const auto high = static_cast<unsigned>(std::max(from, to));
  if (low > 0) {
    ::close_range(0, low - 1, 0);
  }
  if (high > low + 1) {
    ::close_range(low + 1, high - 1, 0);
  }
  ::close_range(high + 1, ~0U, 0);
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t size = ::read(from, buffer.data(), buffer.size());
    if (size < 0 && errno == EINTR) {
      continue;
    }
    if (size <= 0) {
      ::_exit(size == 0 ? 0 : 1);
    }
    for (ssize_t sent = 0; sent < size;) {
      const ssize_t step = ::write(to, buffer.data() + sent, static_cast<std::size_t>(size - sent));
      if (step < 0 && errno != EINTR) {
        ::_exit(1);
      }
      sent += std::max<ssize_t>(step, 0);
    }
  }
}

// Why the child could not become the program: the call that failed, and
// its errno. Plain bytes: the report is read as text, and nothing in it is
// trusted further.
struct ChildFailure {
  std::array<char, 40> what;
  int error;
};

// In the child: reports what failed to the parent and ends.
[[noreturn]] void FailChild(int reportFd, const char* what, int error) {
  ChildFailure failure{{}, error};
  ::strncpy(failure.what.data(), what, failure.what.size() - 1);
  static_cast<void>(::write(reportFd, &failure, sizeof failure));
  ::_exit(127);
}

// The descriptors the child makes the program's own, and whom it reports to.
struct ChildFds {
  int out;       // becomes standard output; -1 for none (Stdout::kClosed)
  int input;     // becomes standard input
  int errors;    // becomes standard error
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
  for (int* fd : {&fds.report, &fds.out, &fds.input, &fds.errors}) {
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
  // If the test dies, killed by ctest's timeout say, the program goes with it.
  check(::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0, "prctl PR_SET_PDEATHSIG");
  if (::getppid() != fds.parent) {
    ::_exit(127);  // it died before the line above; nobody is left to report to
  }
  // A set-user-ID program would run as another user, whom the test may not
  // be allowed to kill; the exec would also clear the death signal above.
  check(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0, "prctl PR_SET_NO_NEW_PRIVS");
  check(::dup2(fds.input, STDIN_FILENO) == STDIN_FILENO, "dup2 onto standard input");
  if (fds.out >= 0) {
    check(::dup2(fds.out, STDOUT_FILENO) == STDOUT_FILENO, "dup2 onto standard output");
  } else {
    check(::close(STDOUT_FILENO) == 0 || errno == EBADF, "close standard output");
  }
  check(::dup2(fds.errors, STDERR_FILENO) == STDERR_FILENO, "dup2 onto standard error");
  // The program gets standard input, output and error, and nothing more.
  check(::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0, "close_range");
  // An ignored signal stays ignored across exec, and a blocked one blocked:
  // the program starts with what `launch` says, whatever the test runner
  // set. sigaction refuses SIGKILL, SIGSTOP and the C library's own signals,
  // which nobody can have ignored.
  struct sigaction action {};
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
  if (launch.fileLimit) {
    rlimit size{};
    check(::getrlimit(RLIMIT_FSIZE, &size) == 0, "getrlimit RLIMIT_FSIZE");
    size.rlim_cur = *launch.fileLimit;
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

// Makes this process not dumpable until destroyed, then restores the
// setting it had: then only a process with CAP_SYS_PTRACE may reach its
// descriptors through /proc/<pid>/fd, or trace it, and the program cannot
// take its output from the launcher's read ends.
class Undumpable {
 public:
  Undumpable() : saved_(::prctl(PR_GET_DUMPABLE)) {
    if (saved_ < 0 || ::prctl(PR_SET_DUMPABLE, 0) != 0) {
      ThrowErrno("prctl PR_SET_DUMPABLE");
    }
  }
  Undumpable(const Undumpable&) = delete;
  Undumpable& operator=(const Undumpable&) = delete;
  ~Undumpable() { ::prctl(PR_SET_DUMPABLE, saved_); }

 private:
  int saved_;
};

// Makes this process a child subreaper until destroyed, then restores the
// setting it had: a process that loses its parent below this one becomes
// this one's child, not init's.
class Subreaper {
 public:
  Subreaper() {
    if (::prctl(PR_GET_CHILD_SUBREAPER, &saved_) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      ThrowErrno("prctl PR_SET_CHILD_SUBREAPER");
    }
  }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, saved_); }

 private:
  int saved_ = 0;
};

// This process's children, running or ended and not yet reaped, in no
// order. Throws if /proc cannot tell them, as when it shows another pid
// namespace than this process's.
std::vector<pid_t> Children() {
  const pid_t self = ::getpid();
  std::array<char, 32> proc{};
  const ssize_t size = ::readlink("/proc/self", proc.data(), proc.size());
  if (size < 0) {
    ThrowErrno("readlink /proc/self");
  }
  if (std::string_view(proc.data(), static_cast<std::size_t>(size)) != std::to_string(self)) {
    throw std::runtime_error(
        "the /proc mounted here is not of this process's pid namespace, "
        "so the program's processes cannot be found");
  }
  return ChildrenOf(self);
}

// How this process's child `pid` ended, if it has exited (a stop, a traced
// stop or a continue is no end); reaps it if `reap`. A traced child's stops
// are reported even without WSTOPPED.
std::optional<siginfo_t> ExitOf(pid_t pid, bool reap) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info,
                  WEXITED | WNOHANG | __WALL | (reap ? 0 : WNOWAIT)) != 0) {
    if (errno != EINTR) {
      ThrowErrno("waitid");
    }
  }
  const bool exited =
      info.si_pid == pid &&
      (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
  return exited ? std::optional(info) : std::nullopt;
}

// Sends SIGKILL to this process's child `pid`, which is not reaped yet and
// so cannot be another process. Throws, naming it, if it cannot be killed.
void Kill(pid_t pid) {
  if (::kill(pid, SIGKILL) != 0) {
    ThrowErrno("cannot kill " + NameOf(pid));
  }
}

// What the program left at its exit: processes it had started that were
// still running, and so killed, and ones that had ended but that it never
// waited for.
struct Left {
  std::size_t running = 0;
  std::size_t ended = 0;
};

// The program and every process it starts. This process is their child
// subreaper (see Subreaper), so that once the program has ended, each of
// them is found among this process's children, killed by its pid while
// unreaped, and reaped. The children this process had before are not the
// run's. If the run is not ended by `End`, the destructor kills and reaps
// what it can within the bounds, so that a launcher that throws leaves
// nothing running that it could end.
class Family {
 public:
  // Takes charge of `program`, just forked; `others` are the children this
  // process had before.
  Family(pid_t program, std::vector<pid_t> others, milliseconds killLimit)
      : program_(program), others_(std::move(others)), killLimit_(killLimit) {
    // Called by its number: glibc 2.36 declares the wrapper without C
    // linkage, so C++ cannot link it. Refused, the exit is looked for.
    exitFd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, program_, 0)));
  }
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;
  ~Family() {
    if (!ended_) {
      // What cannot be ended is left; the run has failed already.
      try {
        KillProgram();
      } catch (const std::exception&) {
      }
      try {
        End();
      } catch (const std::exception&) {
      }
    }
  }

  // Readable once the program has exited; -1 when pidfd_open was refused.
  [[nodiscard]] int ExitFd() const { return exitFd_.Get(); }

  // Whether the program has exited, as its pidfd, or waitid, tells it.
  [[nodiscard]] bool ProgramExited() const {
    if (exitFd_.Get() < 0) {
      return ExitOf(program_, false).has_value();
    }
    pollfd exit{exitFd_.Get(), POLLIN, 0};
    return ::poll(&exit, 1, 0) > 0;
  }

  // Kills the program and waits, within the kill limit, for its exit.
  // Throws, naming it, if it cannot be killed or has not exited by then.
  void KillProgram() const {
    Kill(program_);
    const Clock::time_point deadline = After(killLimit_);
    while (!ProgramExited()) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) {
        throw std::runtime_error(NameOf(program_) + " had not ended " + Describe(killLimit_) +
                                 " after SIGKILL");
      }
      pollfd exit{exitFd_.Get(), POLLIN, 0};
      const auto wait = std::chrono::ceil<milliseconds>(deadline - now);
      ::poll(&exit, 1,
             static_cast<int>((exitFd_.Get() < 0 ? std::min(wait, kTick) : wait).count()));
    }
  }

  // Once the program has exited: kills every process it started that still
  // runs, reaps them all and the program, and returns what it left and how
  // the program ended. No wait is on one process: one may be traced by
  // another, which alone could reap it until it is killed. Throws, naming
  // one, if they cannot all be ended within the kill limit; the first error
  // of a kill comes first.
  std::pair<Left, siginfo_t> End() {
    ended_ = true;
    Left left;
    std::optional<siginfo_t> ending;
    std::vector<pid_t> seen;
    std::exception_ptr error;
    const Clock::time_point deadline = After(killLimit_);
    for (;;) {
      std::vector<pid_t> found = Children();
      std::erase_if(found, [this](pid_t pid) { return std::ranges::count(others_, pid) > 0; });
      if (found.empty()) {
        break;
      }
      if (Clock::now() >= deadline) {
        if (!error) {
          error = std::make_exception_ptr(
              std::runtime_error(NameOf(found.front()) + ", of the run, had not ended " +
                                 Describe(killLimit_) + " after the program ended"));
        }
        break;
      }
      bool reaped = false;
      for (const pid_t pid : found) {
        const bool exited = ExitOf(pid, false).has_value();
        if (pid != program_ && std::ranges::count(seen, pid) == 0) {
          seen.push_back(pid);
          ++(exited ? left.ended : left.running);
        }
        if (!exited) {
          try {
            Kill(pid);
          } catch (const std::system_error&) {
            if (!error) {
              error = std::current_exception();
            }
          }
        } else if (const std::optional<siginfo_t> info = ExitOf(pid, true)) {
          reaped = true;
          if (pid == program_) {
            ending = info;
          }
        }
      }
      if (!reaped) {
        std::this_thread::sleep_for(kReapTick);
      }
    }
    if (!error && !ending) {
      error = std::make_exception_ptr(
          std::runtime_error(NameOf(program_) + ", the program, was reaped by another"));
    }
    if (error) {
      std::rethrow_exception(error);
    }
    return {left, *ending};
  }

 private:
  pid_t program_;
  std::vector<pid_t> others_;
  milliseconds killLimit_;
  UniqueFd exitFd_;
  bool ended_ = false;  // End has run, so the destructor has nothing left to try
};

// Reads what `fd`, which does not block, has ready and appends it to
// `text`. Returns false at the end of the stream. Throws if the read fails.
bool ReadSome(int fd, std::string& text) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t size = ::read(fd, buffer.data(), buffer.size());
    if (size < 0 && errno == EINTR) {
      continue;
    }
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;  // taken by another reader since poll said it was there
    }
    if (size < 0) {
      ThrowErrno("read");
    }
    text.append(buffer.data(), static_cast<std::size_t>(size));
    return size > 0;
  }
}

// What the launcher read while the program ran, and what it found.
struct Collected {
  std::string startReport;            // why the child could not start the program, if it could not
  std::vector<std::string> writes;    // on the socket
  std::string output;                 // on a pipe or in the file
  std::string errors;                 // standard error
  std::string overflow;               // the cap the program passed, if it passed one
  std::string kept;                   // what is kept of what passed it
  bool killed = false;                // the launcher killed it: at the run limit, or a cap
  std::vector<const char*> heldOpen;  // the streams that had not ended at its exit
  bool outputLost = false;            // its pipe was not all read: see Watch::FinishRelay
  siginfo_t ending{};                 // how it ended
  Left left;                          // what it left
};

// Where the program's standard output goes, made ready before it starts.
struct StandardOutput {
  StandardOutput(Stdout out, milliseconds killLimit) : killLimit(killLimit) {
    switch (out) {
      case Stdout::kSocket:
        socket.emplace();
        break;
      case Stdout::kPipe: {
        auto [pipeRead, pipeWrite] = Pipe();
        auto [socketRead, socketWrite] = SocketToRead();
        const pid_t parent = ::getpid();
        relay = ::fork();
        if (relay < 0) {
          ThrowErrno("fork the relay");
        }
        if (relay == 0) {
          Relay(pipeRead.Get(), socketWrite.Get(), parent);
        }
        pipe = std::move(pipeRead);
        writer = std::move(pipeWrite);
        reader = std::move(socketRead);
        break;
      }
      case Stdout::kFile:
        file.emplace("run_program_stdout_");
        // The program's own open file: it may change its flags (O_DIRECT,
        // say) without changing how the launcher reads the file.
        writer = UniqueFd(::open(file->Path().c_str(), O_WRONLY | O_CLOEXEC));
        if (writer.Get() < 0) {
          ThrowErrno("open " + file->Path());
        }
        // The kernel says when the file is written, so that its size is
        // checked against the cap as it grows.
        fileWritten = UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (fileWritten.Get() < 0 ||
            ::inotify_add_watch(fileWritten.Get(), file->Path().c_str(), IN_MODIFY) < 0) {
          ThrowErrno("inotify " + file->Path());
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

  StandardOutput(const StandardOutput&) = delete;
  StandardOutput& operator=(const StandardOutput&) = delete;
  // Kills the relay, if it still runs, and reaps it.
  ~StandardOutput() {
    if (relay > 0) {
      ::kill(relay, SIGKILL);
      try {
        Reap(After(killLimit));
      } catch (const std::exception&) {
        // Left as it is: the run has failed already.
      }
    }
  }

  // Reaps the relay, once it has ended, and returns how it ended; throws,
  // naming it, if it has not by `deadline`.
  siginfo_t Reap(Clock::time_point deadline) {
    for (;;) {
      if (const std::optional<siginfo_t> ending = ExitOf(relay, true)) {
        relay = -1;
        return *ending;
      }
      if (Clock::now() >= deadline) {
        throw std::runtime_error(NameOf(relay) + ", which relays standard output, had not ended");
      }
      std::this_thread::sleep_for(kReapTick);
    }
  }

  // Whether a process still holds the pipe of Stdout::kPipe open for
  // writing: poll tells it without taking the pipe's lock.
  [[nodiscard]] bool PipeHeld() const {
    pollfd hangUp{pipe.Get(), 0, 0};
    return ::poll(&hangUp, 1, 0) == 0;
  }

  // Whether the pipe of Stdout::kPipe holds bytes that nobody read.
  [[nodiscard]] bool PipeHasBytes() const {
    pollfd bytes{pipe.Get(), POLLIN, 0};
    return ::poll(&bytes, 1, 0) > 0 && (bytes.revents & POLLIN) != 0;
  }

  // What the launcher watches for output: the socket's read end, the
  // relay's, or the file's inotify descriptor; -1 for none.
  [[nodiscard]] int Watched() const {
    return socket ? socket->ReadEnd() : file ? fileWritten.Get() : reader.Get();
  }

  // The descriptor that becomes the program's standard output; -1 for none.
  [[nodiscard]] int ForTheProgram() const { return socket ? socket->WriteEnd() : writer.Get(); }

  // Closes what only the program must hold, so that reading ends with it.
  void CloseTheProgramsEnd() {
    if (socket) {
      socket->CloseWriteEnd();
    }
    writer.Reset();
  }

  milliseconds killLimit;  // how long the relay may take to end once killed
  std::optional<SeqPacketPair> socket;
  std::optional<TempFile> file;
  UniqueFd fileWritten;  // readable when the file has been written
  UniqueFd reader;       // the launcher's end of the relay's socket
  UniqueFd pipe;         // the read end of Stdout::kPipe, which only the relay reads
  pid_t relay = -1;      // the process that copies it to `reader`
  UniqueFd writer;       // the program's end of a pipe, or its file, or /dev/full
};

// Watches one run: reads the child's start report, standard error and the
// program's output as they come, keeping them within the caps, until the
// program exits, or passes a cap or the run limit, which kill it. Then reads
// what the streams hold, without waiting for more, and ends everything the
// program started.
class Watch {
 public:
  Watch(Family& family, UniqueFd start, int errors, StandardOutput& out, const Limits& limits)
      : family_(family),
        start_(std::move(start)),
        out_(out),
        limits_(limits),
        watched_{{{start_.Get(), POLLIN, 0},
                  {errors, POLLIN, 0},
                  {out.Watched(), POLLIN, 0},
                  {family.ExitFd(), POLLIN, 0}}} {}

  Collected Run() {
    const Clock::time_point deadline = After(limits_.run);
    bool exited = false;
    while (!exited && collected_.overflow.empty()) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) {
        break;
      }
      auto timeout = std::chrono::ceil<milliseconds>(deadline - now);
      if (family_.ExitFd() < 0) {
        timeout = std::min(timeout, kTick);
      }
      Poll(timeout);
      exited = family_.ProgramExited();
    }
    if (!exited) {
      family_.KillProgram();
      collected_.killed = true;
    }
    // All the program wrote is in the streams now, and what they hold is
    // read without waiting for more; past a cap, nothing is. The file is read
    // at once, up to the cap. The pipe is the relay's to read: whether it is
    // still held open is a fact at once.
    watched_[kExit].fd = -1;  // a pidfd stays readable
    const bool pipeHeld = out_.relay > 0 && out_.PipeHeld();
    if (out_.file) {
      CheckFileSize();
      collected_.output = out_.file->Contents(limits_.maxBytes);
      watched_[kOutput].fd = -1;
    }
    // Others may write on; the caps, or this bound, stop the reading.
    const Clock::time_point readUntil = After(limits_.kill);
    while (collected_.overflow.empty() && Clock::now() < readUntil && Poll(milliseconds(0)) > 0) {
    }
    if (out_.relay > 0 ? pipeHeld : watched_[kOutput].fd >= 0) {
      collected_.heldOpen.push_back("standard output");
    }
    if (watched_[kErrors].fd >= 0) {
      collected_.heldOpen.push_back("standard error");
    }
    std::tie(collected_.left, collected_.ending) = family_.End();
    if (out_.relay > 0) {
      FinishRelay();
    }
    return std::move(collected_);
  }

 private:
  // What is watched; a negative descriptor, which poll skips, has ended.
  enum { kStart, kErrors, kOutput, kExit };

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
    if (watched_[kStart].revents != 0 && !ReadSome(start_.Get(), collected_.startReport)) {
      // Closed by the exec, or by the child's end: closed here too, so that
      // nobody can write a report once the program runs.
      start_.Reset();
      watched_[kStart].fd = -1;
    }
    if (watched_[kErrors].revents != 0) {
      ReadBytes(watched_[kErrors].fd, collected_.errors, "standard error");
    }
    if (watched_[kOutput].revents != 0) {
      if (out_.socket) {
        ReadWrite();
      } else if (out_.file) {
        CheckFileSize();
      } else {
        ReadBytes(watched_[kOutput].fd, collected_.output, "standard output");
      }
    }
    return ready;
  }

  // Once every process of the run has ended: reads what the relay passes on
  // of the pipe, to its end, within the kill limit and the cap, and reaps
  // it, killed if it has not ended. Records whether some of the output was
  // lost: the relay did not read the pipe to its end (another process
  // stopped or killed it), or the pipe was written after its end.
  void FinishRelay() {
    const Clock::time_point until = After(limits_.kill);
    for (Clock::time_point now = Clock::now();
         collected_.overflow.empty() && watched_[kOutput].fd >= 0 && now < until;
         now = Clock::now()) {
      Poll(std::chrono::ceil<milliseconds>(until - now));
    }
    const bool cut = watched_[kOutput].fd >= 0;
    if (cut) {
      ::kill(out_.relay, SIGKILL);
    }
    const siginfo_t ending = out_.Reap(After(limits_.kill));
    collected_.outputLost =
        collected_.overflow.empty() &&
        (cut || ending.si_code != CLD_EXITED || ending.si_status != 0 || out_.PipeHasBytes());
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
  // program killed.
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

  // The file has been written: past the cap, the program is killed.
  void CheckFileSize() {
    std::array<char, 4096> events{};
    static_cast<void>(::read(watched_[kOutput].fd, events.data(), events.size()));
    struct stat file {};
    if (::fstat(out_.file->Fd(), &file) != 0) {
      ThrowErrno("fstat " + out_.file->Path());
    }
    if (static_cast<std::size_t>(file.st_size) > limits_.maxBytes) {
      TooManyBytes("standard output",
                   "the first " + std::to_string(limits_.maxBytes) + " are kept");
    }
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

  Family& family_;
  UniqueFd start_;
  StandardOutput& out_;
  const Limits& limits_;
  std::array<pollfd, 4> watched_;
  std::size_t outputBytes_ = 0;
  Collected collected_;
};

// "standard output and standard error", from the streams' names.
std::string Joined(const std::vector<const char*>& names) {
  std::string text = names.front();
  if (names.size() > 1) {
    text += std::string(" and ") + names.back();
  }
  return text;
}

// The run's fault, from what the launcher found and had to do; empty if
// there was none.
std::string FaultOf(const Collected& collected, const Limits& limits) {
  // The program may have exited by itself just before the launcher killed
  // it; only a death by that SIGKILL says that the kill ended it.
  const bool killed = collected.killed && collected.ending.si_code == CLD_KILLED &&
                      collected.ending.si_status == SIGKILL;
  if (!collected.overflow.empty()) {
    return "the program " + collected.overflow + (killed ? " and was killed; " : "; ") +
           collected.kept;
  }
  if (killed) {
    return "the program did not finish within " + Describe(limits.run) + " and was killed";
  }
  std::vector<std::string> faults;
  if (!collected.heldOpen.empty()) {
    faults.push_back("the program exited while its " + Joined(collected.heldOpen) +
                     (collected.heldOpen.size() > 1 ? " were" : " was") +
                     " still held open elsewhere");
  }
  if (collected.left.running > 0) {
    faults.push_back("the program left " + Processes(collected.left.running) +
                     " running at its exit, killed by the launcher");
  }
  if (collected.outputLost) {
    faults.push_back(
        "not all the program wrote to standard output could be read: the relay of its pipe was "
        "stopped or killed from elsewhere, or the pipe was written after its end");
  }
  if (collected.left.ended > 0) {
    faults.push_back("the program exited without waiting for " + Processes(collected.left.ended) +
                     " it had started, which had ended");
  }
  std::string fault;
  for (const std::string& part : faults) {
    fault += (fault.empty() ? "" : "; ") + part;
  }
  return fault;
}

}  // namespace

Outcome RunProgram(const std::string& program, const Launch& launch, const Limits& given) {
  const Limits limits = Clamped(given);
  const std::string cannotStart = "cannot start " + program + ": ";
  const DefaultSigchld sigchld;
  const Undumpable undumpable;
  StandardOutput out(launch.out, limits.kill);
  auto [errRead, errWrite] = SocketToRead();
  // Nobody writes to the program's standard input, and this end stays open
  // until the run is over: a read of it blocks.
  auto [inRead, inWrite] = Pipe();
  // The child reports here why it could not start the program; a successful
  // exec closes it empty. Nobody else can reach it: this process is not
  // dumpable.
  auto [startRead, startWrite] = Pipe();
  NonBlocking(startRead);

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> envStrings = EnvironmentOf(launch.env);
  const std::vector<char*> argv = NullTerminated(argStrings);
  const std::vector<char*> envp = NullTerminated(envStrings);
  const ChildFds fds{out.ForTheProgram(), inRead.Get(), errWrite.Get(), startWrite.Get(),
                     ::getpid()};

  const Subreaper subreaper;
  std::vector<pid_t> others = Children();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ThrowErrno(cannotStart + "fork");
  }
  if (pid == 0) {
    BecomeTheProgram(launch, fds, argv.data(), envp.data());
  }
  Family family(pid, std::move(others), limits.kill);
  // Only the program holds the write ends now, so each read ends with it.
  out.CloseTheProgramsEnd();
  errWrite.Reset();
  startWrite.Reset();
  inRead.Reset();

  Collected collected = Watch(family, std::move(startRead), errRead.Get(), out, limits).Run();

  if (!collected.startReport.empty()) {
    if (collected.startReport.size() != sizeof(ChildFailure)) {
      throw std::runtime_error(cannotStart + "the child's report of why is " +
                               std::to_string(collected.startReport.size()) + " bytes long, not " +
                               std::to_string(sizeof(ChildFailure)));
    }
    ChildFailure failure{};
    std::memcpy(&failure, collected.startReport.data(), sizeof failure);
    failure.what.back() = '\0';
    throw std::system_error(failure.error, std::system_category(),
                            cannotStart + failure.what.data());
  }
  Outcome outcome;
  if (collected.ending.si_code == CLD_EXITED) {
    outcome.exitStatus = collected.ending.si_status;
  } else {
    outcome.signal = collected.ending.si_status;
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
