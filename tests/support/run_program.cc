// The launcher of the end-to-end tests. Its contract is in run_program.h;
// why each part is built as it is stands beside the part.

#include "tests/support/run_program.h"

#include <dirent.h>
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
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "tests/support/failing_system_call.h"
#include "tests/support/seqpacket.h"
#include "tests/support/temp_file.h"
#include "tests/support/unique_fd.h"

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the program's exit is looked for where pidfd_open(2) is refused
// (by valgrind 3.19, or a seccomp sandbox): only a pidfd can be polled.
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

// A pipe for the launcher to read: its read end does not block, so that
// only poll(2) waits, within the run's bounds, and what a stream holds can
// be read to its end without waiting for more. A read still takes the
// pipe's lock, which a splice(2) into the pipe holds while it waits for its
// source: a program that splices from an idle socket into its standard
// output or error stalls the read, as it would stall any reader of a
// shell's pipe.
std::pair<UniqueFd, UniqueFd> PipeToRead() {
  std::pair<UniqueFd, UniqueFd> ends = Pipe();
  if (::fcntl(ends.first.Get(), F_SETFL, O_NONBLOCK) != 0) {
    ThrowErrno("fcntl O_NONBLOCK");
  }
  return ends;
}

// Why the child could not become the program: the call that failed, and
// its errno. `what` points at a string literal, which the child, a copy of
// this process, shares with it.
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
[[noreturn]] void BecomeTheProgram(const Launch& launch, ChildSetup setup, char* const argv[],
                                   char* const envp[]) {
  // A test runner may start the test with descriptor 0, 1 or 2 closed, so
  // that a pipe of the launcher's got that number; the dup2 calls below
  // would overwrite it. Each moves above 2 first, the report's before all.
  for (int* fd : {&setup.report, &setup.out, &setup.input, &setup.errors}) {
    if (*fd >= 0 && *fd <= STDERR_FILENO) {
      const int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (moved < 0) {
        FailChild(setup.report, "fcntl F_DUPFD_CLOEXEC",
                  errno);  // the report's old number still works
      }
      *fd = moved;
    }
  }
  const auto check = [&setup](bool ok, const char* what) {
    if (!ok) {
      FailChild(setup.report, what, errno);
    }
  };
  // If the test dies, killed by ctest's timeout say, the program goes with it.
  check(::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0, "prctl PR_SET_PDEATHSIG");
  if (::getppid() != setup.parent) {
    ::_exit(127);  // it died before the line above; nobody is left to report to
  }
  // A process group of its own: a signal the program sends its group, as a
  // shell script's `trap 'kill 0' EXIT` does to end its background jobs,
  // reaches neither the test nor the test runner.
  check(::setpgid(0, 0) == 0, "setpgid");
  // A set-user-ID program then runs as the test's user, whom the test can
  // kill, and keeps the death signal, which gaining privileges would clear.
  // The seccomp filter of `closeError` needs this too.
  check(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0, "prctl PR_SET_NO_NEW_PRIVS");
  check(::dup2(setup.input, STDIN_FILENO) == STDIN_FILENO, "dup2 onto standard input");
  if (setup.out >= 0) {
    check(::dup2(setup.out, STDOUT_FILENO) == STDOUT_FILENO, "dup2 onto standard output");
  } else {
    check(::close(STDOUT_FILENO) == 0 || errno == EBADF, "close standard output");
  }
  check(::dup2(setup.errors, STDERR_FILENO) == STDERR_FILENO, "dup2 onto standard error");
  // The program gets standard input, output and error, and nothing more.
  check(::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0, "close_range");
  // An ignored signal stays ignored across exec, and a blocked one blocked:
  // the program starts with what `launch` says, whatever the test runner
  // set (nohup, a shell's background job, an IDE's adapter). sigaction
  // refuses SIGKILL, SIGSTOP and the C library's own signals, which nobody
  // can have ignored.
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
  if (setup.fileLimit) {
    // The hard limit too, so that the program cannot lift it (a wrapper
    // script's `ulimit -f unlimited`, say) and flood its file after all.
    const rlimit size{*setup.fileLimit, *setup.fileLimit};
    check(::setrlimit(RLIMIT_FSIZE, &size) == 0, "setrlimit RLIMIT_FSIZE");
  }
  if (launch.closeError != 0) {
    if (const int error = FailSystemCall(__NR_close, launch.closeError, STDOUT_FILENO)) {
      FailChild(setup.report, "make close fail (seccomp)", error);
    }
  }
  // The system call itself: a coverage build (--coverage) wraps execve to
  // write this process's counters first, which here would be written twice,
  // and past the file-size limit just set.
  ::syscall(SYS_execve, argv[0], argv, envp);
  FailChild(setup.report, "execve", errno);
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

// Makes this process a child subreaper until destroyed, then restores the
// setting it had: a process that loses its parent below this one becomes
// this one's child, not init's, even from a session of its own, as a daemon
// makes. So everything the program starts can be found among this
// process's children once its parent has ended.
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

// The parent of the process `pid`, from /proc/<pid>/stat; 0 once it is
// gone. Throws if the file cannot be read for another reason, or holds no
// parent.
pid_t ParentOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const UniqueFd stat(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::array<char, 512> buffer{};
  const ssize_t size = stat.Get() < 0 ? -1 : ::read(stat.Get(), buffer.data(), buffer.size());
  if (size < 0 && (errno == ENOENT || errno == ESRCH)) {
    return 0;
  }
  if (size < 0) {
    ThrowErrno("read " + path);
  }
  // "<pid> (<name>) <state> <parent> ...": the name, at most 64 bytes, may
  // hold spaces and parentheses.
  const std::string_view line(buffer.data(), static_cast<std::size_t>(size));
  const std::size_t nameEnd = line.rfind(')');
  std::istringstream fields(std::string(line.substr(nameEnd == line.npos ? 0 : nameEnd + 1)));
  char state = 0;
  pid_t parent = 0;
  if (size > 0 && !(fields >> state >> parent)) {
    throw std::runtime_error("cannot read the parent in " + path);
  }
  return parent;
}

// This process's children, running or ended and not yet reaped, in no
// order. The kernel offers no list of them but /proc. Throws if /proc
// cannot tell them, as when it shows another pid namespace than this
// process's (a sandbox that made one without mounting its /proc): its pids
// would then be other processes'.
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
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), &::closedir);
  if (!dir) {
    ThrowErrno("opendir /proc");
  }
  std::vector<pid_t> children;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        ThrowErrno("readdir /proc");
      }
      return children;
    }
    const std::string_view name(entry->d_name);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error == std::errc() && end == name.data() + name.size() && ParentOf(pid) == self) {
      children.push_back(pid);
    }
  }
}

// How this process's child `pid` ended, if it has exited; reaps it if
// `reap`. A stop is no end: a child that asked to be traced
// (PTRACE_TRACEME) reports its stops to this process even to WEXITED, so
// the report's si_code tells them apart.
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

// The program and every process it starts, which all end up among this
// process's children (see Subreaper); the children this process had before
// are not the run's. Each is killed by its pid, never by process group: a
// process may have left the program's group. If the run is not ended by
// `End`, the destructor kills and reaps what it can, so that a launcher that
// throws leaves nothing running.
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

  // Once the program has exited: kills every process of the run that still
  // runs, and reaps them all and the program. Returns what the program left
  // and how it ended. Each round looks again, since a process that is
  // killed leaves its own children to this one; and no waitid blocks, since
  // none can be bounded in time. Throws, naming one, if a process cannot be
  // killed or they have not all ended within the kill limit.
  std::pair<Left, siginfo_t> End() {
    ended_ = true;
    Left left;
    std::optional<siginfo_t> ending;
    std::vector<pid_t> killed;
    const Clock::time_point deadline = After(killLimit_);
    for (std::vector<pid_t> found = OfTheRun(Children()); !found.empty();
         found = OfTheRun(Children())) {
      if (Clock::now() >= deadline) {
        throw std::runtime_error(NameOf(found.front()) + ", of the run, had not ended " +
                                 Describe(killLimit_) + " after the program ended");
      }
      bool reaped = false;
      for (const pid_t pid : found) {
        const std::optional<siginfo_t> info = ExitOf(pid, true);
        if (!info) {
          Kill(pid);
          killed.push_back(pid);
        } else if (pid == program_) {
          ending = info;
        } else {
          // Whether it was still running is told by how it ended, not by a
          // look before the kill: one that had begun to exit, and so closed
          // its files, was not running, though it had not yet exited.
          const bool killedHere = std::ranges::count(killed, pid) > 0 &&
                                  info->si_code == CLD_KILLED && info->si_status == SIGKILL;
          ++(killedHere ? left.running : left.ended);
        }
        reaped = reaped || info.has_value();
      }
      if (!reaped) {
        std::this_thread::sleep_for(kReapTick);
      }
    }
    if (!ending) {
      throw std::runtime_error(NameOf(program_) +
                               ", the program, was reaped by another thread of this process");
    }
    return {left, *ending};
  }

 private:
  // `children` without those this process had before the run.
  std::vector<pid_t> OfTheRun(std::vector<pid_t> children) const {
    std::erase_if(children, [this](pid_t pid) { return std::ranges::count(others_, pid) > 0; });
    return children;
  }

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
      return true;  // nothing there now
    }
    if (size < 0) {
      ThrowErrno("read");
    }
    text.append(buffer.data(), static_cast<std::size_t>(size));
    return size > 0;
  }
}

// Whether, and why, the launcher killed the program.
enum class Killed { kNo, kAtRunLimit, kAtCap };

// What the launcher read while the program ran, and what it found.
struct Collected {
  std::vector<std::string> writes;    // on the socket
  std::string output;                 // on a pipe or in the file
  std::string errors;                 // standard error
  std::string overflow;               // the cap the program passed, if it passed one
  std::string kept;                   // what is kept of what passed it
  Killed killed = Killed::kNo;        // whether, and why, the launcher killed it
  std::vector<const char*> heldOpen;  // the streams that had not ended at its exit
  siginfo_t ending{};                 // how it ended
  Left left;                          // what it left
};

// Where the program's standard output goes, made ready before it starts.
struct StandardOutput {
  explicit StandardOutput(Stdout out) {
    switch (out) {
      case Stdout::kSocket:
        socket.emplace();
        break;
      case Stdout::kPipe:
        std::tie(reader, writer) = PipeToRead();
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

// Watches one run: reads standard error and the program's output as they
// come, keeping them within the caps, until the
// program exits, or passes a cap or the run limit, which kill it. Then reads
// what the streams hold, without waiting for more, ends everything the
// program started, and reads the file it wrote, if it wrote one.
class Watch {
 public:
  Watch(Family& family, int errors, StandardOutput& out, const Limits& limits)
      : family_(family),
        out_(out),
        limits_(limits),
        watched_{{{errors, POLLIN, 0}, {out.Read(), POLLIN, 0}, {family.ExitFd(), POLLIN, 0}}} {}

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
      collected_.killed = collected_.overflow.empty() ? Killed::kAtRunLimit : Killed::kAtCap;
      family_.KillProgram();
    }
    // The kernel closes an exiting process's files before its exit can be
    // seen, so all the program wrote is in its streams now: what they hold
    // is read without waiting for more (past a cap, nothing is), and a
    // stream that has not reached its end then is held open by another
    // process. One that keeps writing meets a cap.
    watched_[kExit].fd = -1;  // a pidfd stays readable
    while (collected_.overflow.empty() && Poll(milliseconds(0)) > 0) {
    }
    if (collected_.overflow.empty()) {
      if (watched_[kOutput].fd >= 0) {
        collected_.heldOpen.push_back("standard output");
      }
      if (watched_[kErrors].fd >= 0) {
        collected_.heldOpen.push_back("standard error");
      }
    }
    std::tie(collected_.left, collected_.ending) = family_.End();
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

  // Once every process of the run has ended: reads the file up to the cap.
  // The file-size limit kept it at most one byte past the cap.
  void ReadFile() {
    struct stat file {};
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

  Family& family_;
  StandardOutput& out_;
  const Limits& limits_;
  std::array<pollfd, 3> watched_;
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
  const bool killed = collected.killed != Killed::kNo && collected.ending.si_code == CLD_KILLED &&
                      collected.ending.si_status == SIGKILL;
  std::vector<std::string> faults;
  if (!collected.overflow.empty()) {
    faults.push_back("the program " + collected.overflow +
                     (killed && collected.killed == Killed::kAtCap ? " and was killed; " : "; ") +
                     collected.kept);
  }
  if (killed && collected.killed == Killed::kAtRunLimit) {
    faults.push_back("the program did not finish within " + Describe(limits.run) +
                     " and was killed");
  }
  // A program cut short, or whose streams were no longer read, is not
  // judged on what it left.
  if (faults.empty()) {
    if (!collected.heldOpen.empty()) {
      faults.push_back("the program exited while its " + Joined(collected.heldOpen) +
                       (collected.heldOpen.size() > 1 ? " were" : " was") +
                       " still held open elsewhere");
    }
    if (collected.left.running > 0) {
      faults.push_back("the program left " + Processes(collected.left.running) +
                       " running at its exit, killed by the launcher");
    }
    if (collected.left.ended > 0) {
      faults.push_back("the program exited without waiting for " + Processes(collected.left.ended) +
                       " it had started, which had ended");
    }
  }
  std::string fault;
  for (const std::string& part : faults) {
    fault += (fault.empty() ? "" : "; ") + part;
  }
  return fault;
}

// Reads the child's report of why it could not start the program: empty if
// it started it. Every process of the run has ended, so the report has
// ended too.
std::string StartReport(int fd) {
  std::string report;
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, 0) > 0 && ReadSome(fd, report)) {
  }
  return report;
}

}  // namespace

Outcome RunProgram(const std::string& program, const Launch& launch, const Limits& given) {
  const Limits limits = Clamped(given);
  const std::string cannotStart = "cannot start " + program + ": ";
  const DefaultSigchld sigchld;
  StandardOutput out(launch.out);
  auto [errRead, errWrite] = PipeToRead();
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

  const Subreaper subreaper;
  std::vector<pid_t> others = Children();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ThrowErrno(cannotStart + "fork");
  }
  if (pid == 0) {
    BecomeTheProgram(launch, setup, argv.data(), envp.data());
  }
  Family family(pid, std::move(others), limits.kill);
  // Only the program holds the write ends now, so each read ends with it.
  out.CloseTheProgramsEnd();
  errWrite.Reset();
  startWrite.Reset();
  inRead.Reset();

  Collected collected = Watch(family, errRead.Get(), out, limits).Run();

  const std::string report = StartReport(startRead.Get());
  if (!report.empty()) {
    if (report.size() != sizeof(ChildFailure)) {
      throw std::runtime_error(cannotStart + "the child's report of why is " +
                               std::to_string(report.size()) + " bytes long, not " +
                               std::to_string(sizeof(ChildFailure)));
    }
    ChildFailure failure{};
    std::memcpy(&failure, report.data(), sizeof failure);
    throw std::system_error(failure.error, std::system_category(), cannotStart + failure.what);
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
