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
//
// After the last action, it exits with status 0. An action that fails ends
// it with status 125 and says why on standard error.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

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
