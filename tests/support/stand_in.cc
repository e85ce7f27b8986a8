// A stand-in for a program under test: it does what its arguments say, in
// order, so that the launcher's tests can play each behaviour, right or
// wrong, of a program that the launcher runs.
//
//   out:TEXT      writes TEXT to standard output in one write(2), even if empty
//   err:TEXT      the same, to standard error
//   out-bytes:N   writes N bytes ('x') to standard output in one write(2)
//   err-bytes:N   the same, to standard error
//   flood         writes one byte to standard output, again and again, forever
//   env:NAME      writes "NAME=<its value>", or "NAME unset", to standard output
//   ignored       writes "ignored:" and the number of each signal it has ignored,
//                 " 13" say, to standard output
//   limits        writes "core C fsize F/H no_new_privs N" to standard output: its limit
//                 on core files (RLIMIT_CORE), its soft and hard limits on file size
//                 (RLIMIT_FSIZE; "unlimited" for none), and whether it can gain
//                 privileges (0) or not (1)
//   read          reads one byte of standard input
//   close         closes standard input, output and error
//   setsid        starts a session of its own, as a daemon does
//   trace-stop    asks its parent to trace it (PTRACE_TRACEME), then stops itself
//   spawn:N       starts a process that does the next N actions, then waits forever
//                 holding what it has open; the stand-in skips those N, and goes on
//                 once that process has done them or reached wait-exit
//   wait-exit     (in a process that spawn started) waits until the process that
//                 started it has exited
//   sleep:MS      sleeps MS milliseconds
//   hang          waits forever
//   kill:N        sends itself signal N
//   kill-group:N  sends signal N to its process group (kill 0)
//   exit:N        exits with status N
//
// With STAND_IN_PIDS set to a file's path, the stand-in and every process it
// starts add their pid and a line feed to that file before anything else.
// After the last action, it exits with status 0. An action that fails ends
// it with status 125 and says why on standard error.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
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
#include <thread>

namespace {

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

// Does `actions` in a new process, which then waits forever; returns once
// that process has recorded its pid and done them, or reached wait-exit.
void Spawn(std::string_view action, std::span<char* const> actions) {
  std::array<int, 2> ready{};
  if (::pipe(ready.data()) != 0) {
    Fail(action, errno);
  }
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
  } else if (verb == "limits") {
    const auto text = [](rlim_t limit) {
      return limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit);
    };
    rlimit core{};
    rlimit size{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || ::getrlimit(RLIMIT_FSIZE, &size) != 0) {
      Fail(action, errno);
    }
    const int noNewPrivs = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
    if (noNewPrivs < 0) {
      Fail(action, errno);
    }
    WriteOnce(action, STDOUT_FILENO,
              "core " + text(core.rlim_cur) + " fsize " + text(size.rlim_cur) + "/" +
                  text(size.rlim_max) + " no_new_privs " + std::to_string(noNewPrivs));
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
  } else if (verb == "trace-stop") {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || ::raise(SIGSTOP) != 0) {
      Fail(action, errno);
    }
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
  } else if (verb == "kill-group") {
    if (::kill(0, Number(value)) != 0) {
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
  RecordPid();
  DoAll(std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)));
  return 0;
}
