// The main of every test program: GoogleTest's own, run once the process is
// in a state that death tests and the captures of standard output can work
// with, whatever the test runner left.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  // A runner may start a test program with standard input, output or error
  // closed. The next descriptor a test opens would take its place: what is
  // written to standard output or error would land there (in a capture's
  // socket, say), or a death test's pipe would get an end that never
  // closes, and the test would hang. /dev/null takes each closed one:
  // open(2) takes the lowest free descriptor, and those below are open.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && ::open("/dev/null", O_RDWR) != fd) {
      std::fprintf(stderr, "%s: cannot open /dev/null as descriptor %d: %s\n", argv[0], fd,
                   std::strerror(errno));
      return 1;
    }
  }
  // A runner may also leave SIGCHLD ignored, which exec passes on: the
  // kernel would then reap every child at once, and no death test could
  // wait for its own.
  if (std::signal(SIGCHLD, SIG_DFL) == SIG_ERR) {
    std::fprintf(stderr, "%s: cannot set SIGCHLD to its default: %s\n", argv[0],
                 std::strerror(errno));
    return 1;
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
