#include "tests/support/inherited_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/unique_fd.h"

namespace test_support {
namespace {

// What a runner leaves a test program.
struct InheritedCase {
  const char* what;
  std::vector<int> closed;  // the standard descriptors closed
  bool sigchldIgnored;
  std::string expected;  // what the process has afterwards, as `StateAfter` tells it
};

void PrintTo(const InheritedCase& c, std::ostream* os) { *os << c.what; }

// "/dev/null rw" if `fd` is /dev/null open for reading and writing, "kept"
// if it is the file `before` describes, else "closed" or "other".
std::string Describe(int fd, const struct stat& before) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) {
    return errno == EBADF ? "closed" : std::string("fstat: ") + std::strerror(errno);
  }
  struct stat devNull {};
  if (::stat("/dev/null", &devNull) == 0 && S_ISCHR(now.st_mode) &&
      now.st_rdev == devNull.st_rdev) {
    const int flags = ::fcntl(fd, F_GETFL);
    return (flags & O_ACCMODE) == O_RDWR ? "/dev/null rw" : "/dev/null, not rw";
  }
  return now.st_dev == before.st_dev && now.st_ino == before.st_ino ? "kept" : "other";
}

// Plays the runner `c` names in a child process, calls
// NormalizeInheritedState there, and returns what the child had then:
// "returned 0; 0 kept, 1 /dev/null rw, 2 kept; SIGCHLD default", say.
std::string StateAfter(const InheritedCase& c) {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    return std::string("pipe2: ") + std::strerror(errno);
  }
  const UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  const pid_t child = ::fork();
  if (child < 0) {
    return std::string("fork: ") + std::strerror(errno);
  }
  if (child == 0) {
    // Standard descriptors on a pipe of the child's own, so that one kept
    // tells apart from one opened on /dev/null, whatever the runner gave.
    std::array<int, 2> own{};
    if (::pipe(own.data()) != 0 || ::dup2(own[0], STDIN_FILENO) == -1 ||
        ::dup2(own[1], STDOUT_FILENO) == -1 || ::dup2(own[1], STDERR_FILENO) == -1) {
      std::_Exit(1);
    }
    std::array<struct stat, 3> before{};
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
      ::fstat(fd, &before.at(static_cast<std::size_t>(fd)));
    }
    for (const int fd : c.closed) {
      ::close(fd);
    }
    std::signal(SIGCHLD, c.sigchldIgnored ? SIG_IGN : SIG_DFL);
    std::string report = "returned " + std::to_string(NormalizeInheritedState()) + ";";
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
      report += (fd == STDIN_FILENO ? " " : ", ") + std::to_string(fd) + " " +
                Describe(fd, before.at(static_cast<std::size_t>(fd)));
    }
    struct sigaction sigchld {};
    ::sigaction(SIGCHLD, nullptr, &sigchld);
    report += std::string("; SIGCHLD ") + (sigchld.sa_handler == SIG_DFL ? "default" : "changed");
    static_cast<void>(::write(writeEnd.Get(), report.data(), report.size()));
    std::_Exit(0);
  }
  writeEnd.Reset();
  std::string report;
  std::array<char, 256> buffer{};
  for (ssize_t size = 0; (size = ::read(readEnd.Get(), buffer.data(), buffer.size())) > 0;) {
    report.append(buffer.data(), static_cast<std::size_t>(size));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return report;
}

class NormalizeInheritedStateTest : public ::testing::TestWithParam<InheritedCase> {};

TEST_P(NormalizeInheritedStateTest, OpensDevNullOnClosedStandardDescriptorsAndDefaultsSigchld) {
  EXPECT_EQ(StateAfter(GetParam()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeInheritedStateTest,
    ::testing::Values(
        InheritedCase{"a runner like a shell",
                      {},
                      false,
                      "returned 0; 0 kept, 1 kept, 2 kept; SIGCHLD default"},
        InheritedCase{"standard input and error closed, SIGCHLD ignored",
                      {0, 2},
                      true,
                      "returned 0; 0 /dev/null rw, 1 kept, 2 /dev/null rw; SIGCHLD default"},
        InheritedCase{"standard output closed",
                      {1},
                      false,
                      "returned 0; 0 kept, 1 /dev/null rw, 2 kept; SIGCHLD default"},
        InheritedCase{"all three closed",
                      {0, 1, 2},
                      false,
                      "returned 0; 0 /dev/null rw, 1 /dev/null rw, 2 /dev/null rw; SIGCHLD "
                      "default"}),
    CaseName{});

}  // namespace
}  // namespace test_support
