// Test support: undoes what a test runner may pass on to a test program and
// GoogleTest cannot work with, before any test runs.

#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace test_support {

// Opens /dev/null, for reading and writing, on each of descriptors 0, 1 and
// 2 that is closed, and sets SIGCHLD to its default action. An open
// descriptor is left as it is.
//
// A runner may start a test program with a standard descriptor closed: the
// next descriptor a test opens then takes its place, and what is written to
// standard output or error lands there (in a capture's socket, say), or the
// pipe of a death test holds an end that never closes, and the test hangs.
// A runner may also start it with SIGCHLD ignored, which exec passes on:
// the kernel then reaps every child at once, and a death test cannot wait
// for its own.
//
// Call it first thing in main. Returns 0, or the errno of the call that
// failed.
inline int NormalizeInheritedState() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) {
      continue;
    }
    if (errno != EBADF) {
      return errno;
    }
    // open(2) takes the lowest free descriptor, which is `fd`: those below
    // it are open by now.
    if (::open("/dev/null", O_RDWR) == -1) {
      return errno;
    }
  }
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  if (::sigemptyset(&defaultAction.sa_mask) != 0 ||
      ::sigaction(SIGCHLD, &defaultAction, nullptr) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace test_support
