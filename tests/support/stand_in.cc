// A stand-in for a program under test: it does what its arguments say, in
// order, so that the launcher's tests can play each behaviour, right or
// wrong, of a program that the launcher runs.
//
//   out:TEXT      writes TEXT to standard output in one write(2), even if empty
//   err:TEXT      the same, to standard error
//   out-bytes:N   writes N bytes ('x') to standard output in one write(2)
//   err-bytes:N   the same, to standard error
//   fd:N:TEXT     writes TEXT to descriptor N in one write(2)
//   flood         writes one byte to standard output, again and again, forever
//   env:NAME      writes "NAME=<its value>", or "NAME unset", to standard output
//   ignored       writes "ignored:" and the number of each signal it has ignored,
//                 " 13" say, to standard output
//   limits        writes "core C fsize F/H" to standard output: its limit on core
//                 files (RLIMIT_CORE), and its soft and hard limits on file size
//                 (RLIMIT_FSIZE; "unlimited" for none)
//   read          reads one byte of standard input
//   close:N       closes descriptor N
//   hang          waits forever
//   kill:N        sends itself signal N
//   exit:N        exits with status N
//   held-end:FD:N a traced end, held: starts a tracer, writes "before the end"
//                 to standard output and exits with status N; the tracer, once
//                 the end shows (a zombie, its pidfd readable, not yet for its
//                 parent to reap), writes "after the end" and "and after it" to
//                 standard output and 8193 bytes ('x') to standard error, then
//                 lets the end go when descriptor FD (a pipe) reaches its end.
//                 If it cannot be traced so (it is traced already, as under
//                 strace -f, or ptrace is refused), says why on standard error
//                 and exits with status 77
//
// After the last action, it exits with status 0. An action that fails ends
// it with status 125 and says why on standard error.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace {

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

int Number(std::string_view text) { return std::atoi(std::string(text).c_str()); }

// The status held-end exits with where it cannot be traced.
constexpr int kCannotTrace = 77;

// In the tracer of held-end: traces `standIn` once told to on `go`, and
// says on `said` with what errno (0 for none); then holds the stand-in's
// end, writes after it, and lets it go once `release` ends.
[[noreturn]] void HoldTheEnd(pid_t standIn, int go, int said, int release) {
  char byte = 0;
  int error = 0;
  if (::read(go, &byte, 1) != 1 || ::ptrace(PTRACE_SEIZE, standIn, nullptr, nullptr) != 0) {
    error = errno;
  }
  static_cast<void>(::write(said, &error, sizeof error));
  if (error != 0) {
    ::_exit(0);
  }
  // WNOWAIT leaves the stand-in a zombie that only its tracer can see: its
  // parent cannot reap it until the wait below.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(standIn), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  // Two writes, and more bytes than the launcher reads of a pipe at once
  // (4096), all made once the end shows.
  static_cast<void>(::write(STDOUT_FILENO, "after the end", 13));
  static_cast<void>(::write(STDOUT_FILENO, "and after it", 12));
  const std::string bytes(8193, 'x');
  static_cast<void>(::write(STDERR_FILENO, bytes.data(), bytes.size()));
  for (;;) {
    const ssize_t size = ::read(release, &byte, 1);
    if (size == 0 || (size < 0 && errno != EINTR)) {
      break;
    }
  }
  while (::waitid(P_PID, static_cast<id_t>(standIn), &info, WEXITED) != 0 && errno == EINTR) {
  }
  ::_exit(0);
}

// held-end:FD:N (see the list above). The tracer is the stand-in's child,
// which Yama's ptrace_scope 1 lets trace it only once named its tracer.
[[noreturn]] void HeldEnd(std::string_view action, int release, int status) {
  std::array<int, 2> go{};
  std::array<int, 2> said{};
  if (::pipe(go.data()) != 0 || ::pipe(said.data()) != 0) {
    Fail(action, errno);
  }
  const pid_t standIn = ::getpid();
  const pid_t tracer = ::fork();
  if (tracer < 0) {
    Fail(action, errno);
  }
  if (tracer == 0) {
    HoldTheEnd(standIn, go[0], said[1], release);
  }
  // EINVAL: no Yama, where any process of the same user may trace.
  if (::prctl(PR_SET_PTRACER, tracer) != 0 && errno != EINVAL) {
    Fail(action, errno);
  }
  int error = 0;
  if (::write(go[1], "", 1) != 1 ||
      ::read(said[0], &error, sizeof error) != static_cast<ssize_t>(sizeof error)) {
    Fail(action, errno);
  }
  if (error != 0) {
    const std::string message =
        "stand_in: " + std::string(action) +
        ": cannot trace the stand-in: ptrace PTRACE_SEIZE: " + std::strerror(error) + "\n";
    static_cast<void>(::write(STDERR_FILENO, message.data(), message.size()));
    ::waitpid(tracer, nullptr, 0);
    ::_exit(kCannotTrace);
  }
  WriteOnce(action, STDOUT_FILENO, "before the end");
  ::_exit(status);
}

void Do(std::string_view action) {
  const std::size_t colon = action.find(':');
  const std::string_view verb = action.substr(0, colon);
  const std::string_view value =
      colon == std::string_view::npos ? std::string_view() : action.substr(colon + 1);
  if (verb == "out" || verb == "err") {
    WriteOnce(action, verb == "out" ? STDOUT_FILENO : STDERR_FILENO, value);
  } else if (verb == "out-bytes" || verb == "err-bytes") {
    WriteOnce(action, verb == "out-bytes" ? STDOUT_FILENO : STDERR_FILENO,
              std::string(static_cast<std::size_t>(Number(value)), 'x'));
  } else if (verb == "fd") {
    const std::size_t colon = value.find(':');
    WriteOnce(action, Number(value.substr(0, colon)),
              colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1));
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
      struct sigaction current{};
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
    WriteOnce(action, STDOUT_FILENO,
              "core " + text(core.rlim_cur) + " fsize " + text(size.rlim_cur) + "/" +
                  text(size.rlim_max));
  } else if (verb == "read") {
    char byte = 0;
    if (::read(STDIN_FILENO, &byte, 1) < 0) {
      Fail(action, errno);
    }
  } else if (verb == "close") {
    if (::close(Number(value)) != 0) {
      Fail(action, errno);
    }
  } else if (verb == "hang") {
    for (;;) {
      ::pause();
    }
  } else if (verb == "kill") {
    if (::kill(::getpid(), Number(value)) != 0) {
      Fail(action, errno);
    }
  } else if (verb == "exit") {
    ::_exit(Number(value));
  } else if (verb == "held-end") {
    const std::size_t colon = value.find(':');
    HeldEnd(action, Number(value.substr(0, colon)),
            colon == std::string_view::npos ? 0 : Number(value.substr(colon + 1)));
  } else {
    Fail(action, EINVAL);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  for (char* action : std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1))) {
    Do(action);
  }
  return 0;
}
