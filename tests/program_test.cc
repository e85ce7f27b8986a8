// End-to-end tests: run the built program and check what it writes, how it
// splits its output into writes, and how it exits.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/seqpacket.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::string_view kFirstLine =
    "{newLeague map[] map[fifth:4 first:1 fourth:3 second:2 third:7]}\n";
constexpr std::string_view kSecondLine = "[first second fourth fifth third]\n";
constexpr std::string_view kListing = "first\nsecond\nfourth\nfifth\nthird";

std::string ExpectedOutput() {
  return std::string(kFirstLine) + std::string(kSecondLine) + std::string(kListing);
}

// The expected writes: each report line whole, then the listing byte by byte.
std::vector<std::string> ExpectedWrites() {
  std::vector<std::string> writes{std::string(kFirstLine), std::string(kSecondLine)};
  for (const char byte : kListing) {
    writes.emplace_back(1, byte);
  }
  return writes;
}

std::string WriteErrorMessage(int error) {
  return std::string("league: write error: ") + std::strerror(error) + "\n";
}

std::string ReadAll(int fd) {
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t size = ::read(fd, buffer.data(), buffer.size());
    if (size < 0 && errno == EINTR) {
      continue;
    }
    if (size <= 0) {
      return text;
    }
    text.append(buffer.data(), static_cast<std::size_t>(size));
  }
}

// Where the program's standard output goes.
enum class Stdout {
  kSocket,       // a SOCK_SEQPACKET socket, which keeps every write apart
  kDevFull,      // /dev/full: every write fails with ENOSPC
  kClosed,       // no descriptor at all: every write fails with EBADF
  kLimitedFile,  // a file that may not grow past `fileLimit` bytes
};

struct Launch {
  Stdout out = Stdout::kSocket;
  std::vector<std::string> args;
  std::vector<std::string> env;
  rlim_t fileLimit = 0;
};

// A run with standard output going to `out`.
Launch Writing(Stdout out, rlim_t fileLimit = 0) { return {out, {}, {}, fileLimit}; }

// A run given `args` and the environment `env`, standard output on a socket.
Launch Given(std::vector<std::string> args, std::vector<std::string> env) {
  return {Stdout::kSocket, std::move(args), std::move(env), 0};
}

struct Outcome {
  int exitStatus = -1;  // -1 when the program did not exit normally
  std::vector<std::string> writes;
  std::string output;
  std::string errors;
};

// The C strings of `strings`, followed by a null pointer, as execve takes them.
std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Runs the program as `launch` says and collects what it did.
Outcome RunProgram(const Launch& launch) {
  test_support::SeqPacketPair socket;
  std::array<int, 2> errPipe{};
  if (::pipe(errPipe.data()) != 0) {
    throw std::system_error(errno, std::system_category(), "pipe");
  }
  char filePath[] = "/tmp/league_stdout_XXXXXX";
  const int file = launch.out == Stdout::kLimitedFile ? ::mkstemp(filePath) : -1;

  std::vector<std::string> argStrings{LEAGUE_PROGRAM};
  argStrings.insert(argStrings.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> envStrings = launch.env;
  const std::vector<char*> argv = NullTerminated(argStrings);
  const std::vector<char*> envp = NullTerminated(envStrings);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(errPipe[1], STDERR_FILENO);
    switch (launch.out) {
      case Stdout::kSocket:
        ::dup2(socket.WriteEnd(), STDOUT_FILENO);
        break;
      case Stdout::kDevFull:
        ::dup2(::open("/dev/full", O_WRONLY), STDOUT_FILENO);
        break;
      case Stdout::kClosed:
        ::close(STDOUT_FILENO);
        break;
      case Stdout::kLimitedFile: {
        ::dup2(file, STDOUT_FILENO);
        const rlimit limit{launch.fileLimit, launch.fileLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_IGN);
        break;
      }
    }
    ::closefrom(STDERR_FILENO + 1);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(errPipe[1]);
  Outcome outcome;
  outcome.errors = ReadAll(errPipe[0]);
  ::close(errPipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    outcome.exitStatus = WEXITSTATUS(status);
  }
  outcome.writes = socket.Messages();
  outcome.output = std::accumulate(outcome.writes.begin(), outcome.writes.end(), std::string());
  if (file >= 0) {
    ::lseek(file, 0, SEEK_SET);  // the program's writes moved the shared offset
    outcome.output = ReadAll(file);
    ::close(file);
    ::unlink(filePath);
  }
  return outcome;
}

TEST(Program, PrintsTheFixedOutputInTheExpectedWrites) {
  const Outcome outcome = RunProgram(Launch{});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.output, ExpectedOutput());
  EXPECT_EQ(outcome.output.size(), 130U);
  EXPECT_THAT(outcome.writes, ElementsAreArray(ExpectedWrites()));
  EXPECT_THAT(outcome.errors, IsEmpty());
}

TEST(Program, ArgumentsAndEnvironmentChangeNothing) {
  const std::vector<Launch> launches{
      Given({"--help"}, {}),
      Given({"-x", "", "extra words"}, {}),
      Given({}, {"LANG=fr_FR.UTF-8", "LC_ALL=C", "POSIXLY_CORRECT=1"}),
      Given({"--version"}, {"HOME=/nonexistent", "PATH="}),
  };
  for (const Launch& launch : launches) {
    SCOPED_TRACE(::testing::PrintToString(launch.args) + " " +
                 ::testing::PrintToString(launch.env));
    const Outcome outcome = RunProgram(launch);
    EXPECT_EQ(outcome.exitStatus, 0);
    EXPECT_THAT(outcome.writes, ElementsAreArray(ExpectedWrites()));
    EXPECT_THAT(outcome.errors, IsEmpty());
  }
}

struct FailureCase {
  const char* what;
  Launch launch;
  int error;
  std::size_t written;  // how much of the output got through before the failure
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class ProgramFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ProgramFailure, ReportsTheFirstFailedWriteAndExitsWithStatus1) {
  const FailureCase& c = GetParam();
  const Outcome outcome = RunProgram(c.launch);
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.errors, WriteErrorMessage(c.error));
  EXPECT_EQ(outcome.output, ExpectedOutput().substr(0, c.written));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramFailure,
    ::testing::Values(
        FailureCase{"standard output on /dev/full", Writing(Stdout::kDevFull), ENOSPC, 0},
        FailureCase{"standard output closed", Writing(Stdout::kClosed), EBADF, 0},
        FailureCase{"second report line fails", Writing(Stdout::kLimitedFile, 65), EFBIG, 65},
        FailureCase{"second report line is cut short", Writing(Stdout::kLimitedFile, 70), EFBIG,
                    70},
        FailureCase{"listing fails after its first byte", Writing(Stdout::kLimitedFile, 100), EFBIG,
                    100},
        FailureCase{"listing fails on its last byte", Writing(Stdout::kLimitedFile, 129), EFBIG,
                    129}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
