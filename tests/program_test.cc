// End-to-end tests: run the built program and check what it writes, how it
// splits its output into writes, and how it exits.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/failing_close.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/seqpacket.h"

namespace {

constexpr std::string_view kFirstLine =
    "{newLeague map[] map[fifth:4 first:1 fourth:3 second:2 third:7]}\n";
constexpr std::string_view kSecondLine = "[first second fourth fifth third]\n";
constexpr std::string_view kListing = "first\nsecond\nfourth\nfifth\nthird";

// Where the output's parts end: the report lines, then the whole output.
constexpr std::size_t kReportSize = kFirstLine.size() + kSecondLine.size();
constexpr std::size_t kOutputSize = kReportSize + kListing.size();

std::string ExpectedOutput() {
  return std::string(kFirstLine) + std::string(kSecondLine) + std::string(kListing);
}

// The sizes of the expected writes: each report line whole, then the listing
// byte by byte.
std::vector<std::size_t> ExpectedWriteSizes() {
  std::vector<std::size_t> sizes{kFirstLine.size(), kSecondLine.size()};
  sizes.insert(sizes.end(), kListing.size(), 1);
  return sizes;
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
  kSocket,             // a SOCK_SEQPACKET socket, which keeps every write apart
  kDevFull,            // /dev/full: every write fails with ENOSPC
  kClosed,             // no descriptor at all: every write fails with EBADF
  kLimitedFile,        // a file that may not grow past `fileLimit` bytes
  kPipeWithoutReader,  // a pipe whose read end is closed
};

struct Launch {
  Stdout out = Stdout::kSocket;
  std::vector<std::string> args{};
  std::vector<std::string> env{};
  rlim_t fileLimit = 0;
  // Signals the program starts with ignored, as a parent may set them; all
  // others start with their default action.
  std::vector<int> ignoredSignals{};
  int closeError = 0;  // if not 0, the program's close of standard output fails with it
};

struct Outcome {
  int exitStatus = -1;  // -1 when the program did not exit normally
  int signal = 0;       // the signal that ended the program, if one did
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

// Why the child could not become the program: what failed, and its errno.
// `what` points at a string literal, which the child shares with its parent.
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

// Runs the program as `launch` says and collects what it did. Throws when
// the program cannot be started, saying what failed and why.
Outcome RunProgram(const Launch& launch) {
  test_support::SeqPacketPair socket;
  std::array<int, 2> errPipe{};
  std::array<int, 2> outPipe{};
  // The child reports here why it could not start the program; a successful
  // exec closes it empty.
  std::array<int, 2> startPipe{};
  if (::pipe(errPipe.data()) != 0 || ::pipe(outPipe.data()) != 0 ||
      ::pipe2(startPipe.data(), O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::system_category(), "pipe");
  }
  ::close(outPipe[0]);  // the program's output pipe never has a reader
  char filePath[] = "/tmp/league_stdout_XXXXXX";
  const int file = launch.out == Stdout::kLimitedFile ? ::mkstemp(filePath) : -1;

  std::vector<std::string> argStrings{LEAGUE_PROGRAM};
  argStrings.insert(argStrings.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> envStrings = launch.env;
  const std::vector<char*> argv = NullTerminated(argStrings);
  const std::vector<char*> envp = NullTerminated(envStrings);

  // The child inherits the limit. It is set here, not in the child, because
  // the child must not throw; this process writes nothing while it holds.
  std::optional<test_support::FileSizeLimit> limit;
  if (launch.out == Stdout::kLimitedFile) {
    limit.emplace(launch.fileLimit);
  }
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
      case Stdout::kLimitedFile:
        ::dup2(file, STDOUT_FILENO);
        break;
      case Stdout::kPipeWithoutReader:
        ::dup2(outPipe[1], STDOUT_FILENO);
        break;
    }
    // The program gets standard input, output and error, and the report pipe
    // as the one descriptor beyond them, closed by its exec.
    const int report = STDERR_FILENO + 1;
    ::dup2(startPipe[1], report);
    ::fcntl(report, F_SETFD, FD_CLOEXEC);
    ::closefrom(report + 1);
    // Set here, whatever this process does with them: FileSizeLimit ignores
    // SIGXFSZ. A signal that ends the program leaves no core file.
    for (const int signal : {SIGPIPE, SIGXFSZ}) {
      std::signal(signal, SIG_DFL);
    }
    for (const int signal : launch.ignoredSignals) {
      std::signal(signal, SIG_IGN);
    }
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (launch.closeError != 0) {
      if (const int error = test_support::FailCloseOf(STDOUT_FILENO, launch.closeError)) {
        FailChild(report, "cannot make close fail (seccomp)", error);
      }
    }
    ::execve(argv[0], argv.data(), envp.data());
    FailChild(report, "cannot start " LEAGUE_PROGRAM, errno);
  }
  limit.reset();
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(startPipe[1]);
  ChildFailure failure{nullptr, 0};
  const bool failed = ::read(startPipe[0], &failure, sizeof failure) == sizeof failure;
  ::close(startPipe[0]);
  Outcome outcome;
  outcome.errors = ReadAll(errPipe[0]);
  ::close(errPipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    outcome.exitStatus = WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  outcome.writes = socket.Messages();
  outcome.output = std::accumulate(outcome.writes.begin(), outcome.writes.end(), std::string());
  if (file >= 0) {
    ::lseek(file, 0, SEEK_SET);  // the program's writes moved the shared offset
    outcome.output = ReadAll(file);
    ::close(file);
    ::unlink(filePath);
  }
  if (failed) {
    throw std::system_error(failure.error, std::system_category(), failure.what);
  }
  return outcome;
}

// The sizes of `writes`, in order: short to print when a test fails.
std::vector<std::size_t> SizesOf(const std::vector<std::string>& writes) {
  std::vector<std::size_t> sizes;
  std::ranges::transform(writes, std::back_inserter(sizes),
                         [](const std::string& write) { return write.size(); });
  return sizes;
}

// Checks that `outcome` is a complete, successful run: the fixed bytes, split
// into the expected writes, nothing on standard error, status 0. The bytes
// are compared first and the writes only by their sizes, so that one wrong
// byte fails briefly.
void ExpectTheFixedRun(const Outcome& outcome) {
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.output, ExpectedOutput());
  EXPECT_EQ(SizesOf(outcome.writes), ExpectedWriteSizes());
  EXPECT_EQ(outcome.errors, "");
}

TEST(Program, PrintsTheFixedOutputInTheExpectedWrites) {
  ASSERT_EQ(ExpectedOutput().size(), 130U);
  ExpectTheFixedRun(RunProgram(Launch{}));
}

TEST(Program, ArgumentsAndEnvironmentChangeNothing) {
  const std::vector<Launch> launches{
      {.args = {"--help"}},
      {.args = {"-x", "", "extra words"}},
      {.env = {"LANG=fr_FR.UTF-8", "LC_ALL=C", "POSIXLY_CORRECT=1"}},
      {.args = {"--version"}, .env = {"HOME=/nonexistent", "PATH="}},
  };
  for (const Launch& launch : launches) {
    SCOPED_TRACE(::testing::PrintToString(launch.args) + " " +
                 ::testing::PrintToString(launch.env));
    ExpectTheFixedRun(RunProgram(launch));
  }
}

struct SignalCase {
  const char* what;
  Launch launch;
  int signal;  // the signal whose default action ends the program
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.what; }

class ProgramSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ProgramSignal, EndsByTheSignalSilentlyAsAnyFilter) {
  const SignalCase& c = GetParam();
  const Outcome outcome = RunProgram(c.launch);
  EXPECT_EQ(outcome.signal, c.signal) << "exit status " << outcome.exitStatus;
  EXPECT_EQ(outcome.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramSignal,
                         ::testing::Values(SignalCase{"SIGPIPE when its pipe has no reader",
                                                      {.out = Stdout::kPipeWithoutReader},
                                                      SIGPIPE},
                                           SignalCase{"SIGXFSZ when its file may not grow",
                                                      {.out = Stdout::kLimitedFile, .fileLimit = 0},
                                                      SIGXFSZ}),
                         test_support::CaseName{});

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

// Standard output on a file that may not grow past `bytes`, with SIGXFSZ
// ignored: the write that would pass the limit fails with EFBIG, after the
// first `bytes` bytes of the output got through.
FailureCase FileFullAfter(const char* what, std::size_t bytes) {
  return {what,
          {.out = Stdout::kLimitedFile, .fileLimit = bytes, .ignoredSignals = {SIGXFSZ}},
          EFBIG,
          bytes};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramFailure,
    ::testing::Values(
        FailureCase{"standard output on /dev/full", {.out = Stdout::kDevFull}, ENOSPC, 0},
        FailureCase{"standard output closed", {.out = Stdout::kClosed}, EBADF, 0},
        FailureCase{"pipe without reader, SIGPIPE ignored",
                    {.out = Stdout::kPipeWithoutReader, .ignoredSignals = {SIGPIPE}},
                    EPIPE,
                    0},
        FileFullAfter("first report line fails", 0),
        FileFullAfter("second report line fails", kFirstLine.size()),
        FileFullAfter("second report line is cut short",
                      kFirstLine.size() + kSecondLine.size() / 2),
        FileFullAfter("listing fails after its first byte", kReportSize + 1),
        FileFullAfter("listing fails on its last byte", kOutputSize - 1),
        FailureCase{"closing standard output fails, everything written",
                    {.closeError = EIO},
                    EIO,
                    kOutputSize}),
    test_support::CaseName{});

}  // namespace
