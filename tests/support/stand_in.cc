// A stand-in for a program under test, well made or not: it does what its
// arguments say, in order, so that the launcher's tests can play each
// behaviour of a program that the launcher must not be fooled by.
//
//   out:TEXT     writes TEXT to standard output in one write(2), even if empty
//   err:TEXT     the same, to standard error
//   out-bytes:N  writes N bytes ('x') to standard output in one write(2)
//   err-bytes:N  the same, to standard error
//   flood        writes one byte to standard output, again and again, forever
//   env:NAME     writes "NAME=<its value>", or "NAME unset", to standard output
//   read         reads one byte of standard input
//   hold         starts a process that writes its pid to standard error, then
//                waits forever, holding standard output and error open; goes
//                on once the pid is written
//   hang         waits forever
//   kill:N       sends itself signal N
//   exit:N       exits with status N
//
// After the last, it exits with status 0. An action that fails ends it with
// status 125 and says why on standard error.

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

[[noreturn]] void WaitForever() {
  for (;;) {
    ::pause();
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
  } else if (verb == "flood") {
    for (;;) {
      WriteOnce(action, STDOUT_FILENO, "x");
    }
  } else if (verb == "env") {
    const std::string name(value);
    const char* setting = std::getenv(name.c_str());
    WriteOnce(action, STDOUT_FILENO, setting != nullptr ? name + "=" + setting : name + " unset");
  } else if (verb == "read") {
    char byte = 0;
    if (::read(STDIN_FILENO, &byte, 1) < 0) {
      Fail(action, errno);
    }
  } else if (verb == "hold") {
    // The holder's pid is written before this goes on, so that nothing is
    // written once this has exited.
    std::array<int, 2> written{};
    if (::pipe(written.data()) != 0) {
      Fail(action, errno);
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      Fail(action, errno);
    }
    if (pid == 0) {
      WriteOnce(action, STDERR_FILENO, std::to_string(::getpid()));
      ::close(written[1]);
      WaitForever();
    }
    ::close(written[1]);
    char byte = 0;
    static_cast<void>(::read(written[0], &byte, 1));  // returns once the holder has closed it
    ::close(written[0]);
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
}

}  // namespace

int main(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    Do(argv[i]);
  }
  return 0;
}
