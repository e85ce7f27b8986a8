// A stand-in for a program under test, well made or not: it does what its
// arguments say, in order, so that the launcher's tests can play each
// behaviour of a program that the launcher must not be fooled by.
//
//   out:TEXT           writes TEXT to standard output in one write(2), even if empty
//   err:TEXT           the same, to standard error
//   out-bytes:N        writes N bytes ('x') to standard output in one write(2)
//   err-bytes:N        the same, to standard error
//   pipe-size:N        makes standard output, a pipe, hold N bytes (F_SETPIPE_SZ)
//   flood              writes one byte to standard output, again and again, forever
//   env:NAME           writes "NAME=<its value>", or "NAME unset", to standard output
//   ignored            writes "ignored:" and the number of each signal it has ignored,
//                      " 13" say, to standard output
//   ids                writes "uid <real user ID> euid <effective user ID>" to standard output
//   read               reads one byte of standard input
//   close              closes standard input, output and error
//   setsid             starts a session of its own, and so leaves its process group
//   join-runner-group  moves into the process group of the program that started the
//                      stand-in (the launcher)
//   trace-stop         asks its parent to trace it (PTRACE_TRACEME), then stops itself
//   trace-spawner      (in a process that spawn started) traces the process that started
//                      it (PTRACE_SEIZE), which then can be reaped only by this one
//   lock-stdout        moves a byte into standard output, a pipe, from a socket that is
//                      asked for two, and so waits with the pipe's lock held; SIGALRM
//                      ends it 10 s on, should nothing else
//   kill-relay         kills the launcher's other children, such as the relay of a pipe
//                      on standard output
//   steal              opens each pipe the launcher holds, through /proc/<pid>/fd, and
//                      reads what is there without waiting; writes "stole N bytes", or
//                      "steal: <why not>", to standard output
//   spawn:N            starts a process that does the next N actions, then waits forever
//                      holding what it has open; the stand-in skips those N, and goes on
//                      once that process has done them or reached wait-exit
//   wait-exit          (in a process that spawn started) waits until the process that
//                      started it has exited
//   sleep:MS           sleeps MS milliseconds
//   hang               waits forever
//   kill:N             sends itself signal N
//   exit:N             exits with status N
//
// With STAND_IN_PIDS set to a file's path, the stand-in and every process it
// starts add their pid and a line feed to that file before anything else.
// After the last action, it exits with status 0. An action that fails ends
// it with status 125 and says why on standard error.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "tests/support/processes.h"

namespace {

// The process that started the stand-in: the launcher.
pid_t runner = 0;

// In a process that spawn started: the process that started it, and the
// pipe whose close tells it that this one is ready; -1 once closed.
pid_t spawner = 0;
int readyFd = -1;

[[noreturn]] void Fail(std::string_view action, int error) {
  const std::string message =
      "stand_in: " + std::string(action) + ": " + std::strerror(error) + "\n";
  static_cast<void>(::write(STDERR_FILENO, message.data(), message.size()));
  ::_exit(125);
}

void WriteOnce(std::string_view action, int fd, std::string_view bytes) {
  if (::write(fd, bytes.data(), bytes.size()) < 0) {
    Fail(action, errno);
  }
}

[[noreturn]] void WaitForever() {
  for (;;) {
    ::pause();
  }
}

int Number(std::string_view text) { return std::atoi(std::string(text).c_str()); }

// Adds this process's pid to the file STAND_IN_PIDS names, if it names one.
void RecordPid() {
  const char* path = std::getenv("STAND_IN_PIDS");
  if (path == nullptr) {
    return;
  }
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    Fail("STAND_IN_PIDS", errno);
  }
  WriteOnce("STAND_IN_PIDS", fd, std::to_string(::getpid()) + "\n");
  ::close(fd);
}

// Tells the process that spawned this one that it may go on.
void Ready() {
  if (readyFd >= 0) {
    ::close(readyFd);
    readyFd = -1;
  }
}

void DoAll(std::span<char* const> actions);

// Kills every child of the launcher but this process.
void KillRunnersOtherChildren(std::string_view action) {
  try {
    for (const pid_t pid : test_support::ChildrenOf(runner)) {
      if (pid != ::getpid()) {
        ::kill(pid, SIGKILL);
      }
    }
  } catch (const std::system_error& error) {
    Fail(action, error.code().value());
  }
}

// What `steal` found: how many bytes it took from the launcher's pipes, or
// why it could not look.
std::string Steal() {
  const std::string fds = "/proc/" + std::to_string(runner) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) {
    return std::string("steal: ") + std::strerror(errno);
  }
  std::size_t stolen = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string path = fds + "/" + entry->d_name;
    std::array<char, 64> target{};
    const ssize_t size = ::readlink(path.c_str(), target.data(), target.size());
    if (size <= 0 ||
        !std::string_view(target.data(), static_cast<std::size_t>(size)).starts_with("pipe:")) {
      continue;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::array<char, 4096> buffer{};
    for (ssize_t got = 0; fd >= 0 && (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
      stolen += static_cast<std::size_t>(got);
    }
    if (fd >= 0) {
      ::close(fd);
    }
  }
  ::closedir(dir);
  return "stole " + std::to_string(stolen) + " bytes";
}

// Does `actions` in a new process, which then waits forever; returns once
// that process has recorded its pid and done them, or reached wait-exit.
void Spawn(std::string_view action, std::span<char* const> actions) {
  std::array<int, 2> ready{};
  if (::pipe(ready.data()) != 0) {
    Fail(action, errno);
  }
  // Where Yama restricts ptrace, only so may the new process trace this one
  // (trace-spawner); elsewhere this fails, and needs not succeed.
  static_cast<void>(::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY));
  const pid_t pid = ::fork();
  if (pid < 0) {
    Fail(action, errno);
  }
  if (pid == 0) {
    ::close(ready[0]);
    Ready();  // the pipe to this process's own spawner, if it has one, is not this one's
    readyFd = ready[1];
    spawner = ::getppid();
    RecordPid();
    DoAll(actions);
    Ready();
    WaitForever();
  }
  ::close(ready[1]);
  char byte = 0;
  static_cast<void>(::read(ready[0], &byte, 1));  // returns once the pipe is closed
  ::close(ready[0]);
}

// Does `action`, followed by the actions `after`; returns how many of them
// it took as its own.
std::size_t Do(std::string_view action, std::span<char* const> after) {
  const std::size_t colon = action.find(':');
  const std::string_view verb = action.substr(0, colon);
  const std::string_view value =
      colon == std::string_view::npos ? std::string_view() : action.substr(colon + 1);
  if (verb == "out" || verb == "err") {
    WriteOnce(action, verb == "out" ? STDOUT_FILENO : STDERR_FILENO, value);
  } else if (verb == "out-bytes" || verb == "err-bytes") {
    WriteOnce(action, verb == "out-bytes" ? STDOUT_FILENO : STDERR_FILENO,
              std::string(static_cast<std::size_t>(Number(value)), 'x'));
  } else if (verb == "pipe-size") {
    if (::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, Number(value)) < 0) {
      Fail(action, errno);
    }
  } else if (verb == "flood") {
    for (;;) {
      WriteOnce(action, STDOUT_FILENO, "x");
    }
  } else if (verb == "env") {
    const std::string name(value);
    const char* setting = std::getenv(name.c_str());
    WriteOnce(action, STDOUT_FILENO, setting != nullptr ? name + "=" + setting : name + " unset");
  } else if (verb == "ignored") {
    std::string text = "ignored:";
    for (int signal = 1; signal < NSIG; ++signal) {
      struct sigaction current {};
      if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        text += " " + std::to_string(signal);
      }
    }
    WriteOnce(action, STDOUT_FILENO, text);
  } else if (verb == "ids") {
    WriteOnce(action, STDOUT_FILENO,
              "uid " + std::to_string(::getuid()) + " euid " + std::to_string(::geteuid()));
  } else if (verb == "read") {
    char byte = 0;
    if (::read(STDIN_FILENO, &byte, 1) < 0) {
      Fail(action, errno);
    }
  } else if (verb == "close") {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      ::close(fd);
    }
  } else if (verb == "setsid") {
    if (::setsid() < 0) {
      Fail(action, errno);
    }
  } else if (verb == "join-runner-group") {
    const pid_t group = ::getpgid(runner);
    if (group < 0 || ::setpgid(0, group) != 0) {
      Fail(action, errno);
    }
  } else if (verb == "trace-stop") {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || ::raise(SIGSTOP) != 0) {
      Fail(action, errno);
    }
  } else if (verb == "trace-spawner") {
    if (::ptrace(PTRACE_SEIZE, spawner, nullptr, nullptr) != 0) {
      Fail(action, errno);
    }
  } else if (verb == "lock-stdout") {
    std::array<int, 2> pair{};
    const int two = 2;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()) != 0 ||
        ::setsockopt(pair[1], SOL_SOCKET, SO_RCVLOWAT, &two, sizeof two) != 0) {
      Fail(action, errno);
    }
    WriteOnce(action, pair[0], "x");
    Ready();
    ::alarm(10);
    if (::splice(pair[1], nullptr, STDOUT_FILENO, nullptr, 2, 0) < 0) {
      Fail(action, errno);
    }
  } else if (verb == "steal") {
    WriteOnce(action, STDOUT_FILENO, Steal());
  } else if (verb == "kill-relay") {
    KillRunnersOtherChildren(action);
  } else if (verb == "spawn") {
    const auto count = std::min(static_cast<std::size_t>(Number(value)), after.size());
    Spawn(action, after.first(count));
    return count;
  } else if (verb == "wait-exit") {
    Ready();
    while (::getppid() == spawner) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else if (verb == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(Number(value)));
  } else if (verb == "hang") {
    WaitForever();
  } else if (verb == "kill") {
    if (::kill(::getpid(), Number(value)) != 0) {
      Fail(action, errno);
    }
  } else if (verb == "exit") {
    ::_exit(Number(value));
  } else {
    Fail(action, EINVAL);
  }
  return 0;
}

void DoAll(std::span<char* const> actions) {
  for (std::size_t i = 0; i < actions.size(); ++i) {
    i += Do(actions[i], actions.subspan(i + 1));
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  runner = ::getppid();
  RecordPid();
  DoAll(std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
  return 0;
}
