// End-to-end tests: run the built program and check what it writes, how it
// splits its output into writes, and how it exits. The paths of the built
// program, of valgrind in a memcheck build, and of strace come from
// tests/CMakeLists.txt. With LEAGUE_PROGRAM set in the environment, the
// cases run the binary it names in place of the one built with them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/support/cannot_run.h"
#include "tests/support/case_name.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_file.h"

namespace {

using test_support::PrintTo;

using test_support::Launch;
using test_support::Limits;
using test_support::Outcome;
using test_support::Stdout;

constexpr std::string_view kFirstLine =
    "{newLeague map[] map[fifth:4 first:1 fourth:3 second:2 third:7]}\n";
constexpr std::string_view kSecondLine = "[first second fourth fifth third]\n";
constexpr std::string_view kListing = "first\nsecond\nfourth\nfifth\nthird";

// Where the output's parts end: the report lines, then the whole output.
constexpr std::size_t kReportSize = kFirstLine.size() + kSecondLine.size();
constexpr std::size_t kOutputSize = kReportSize + kListing.size();
static_assert(kOutputSize == 130, "the size the README states");

// Each report line is the only write of its size (the listing's writes are
// one byte each), so a write can be made to fail by its size alone.
static_assert(kFirstLine.size() != kSecondLine.size() && kFirstLine.size() > 1 &&
              kSecondLine.size() > 1);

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

// The binary LEAGUE_PROGRAM names, if it is set and not empty: another
// binary than the one built with the tests, such as the release build's,
// taken relative to the directory the tests run in.
const std::optional<std::string> kOtherProgram = []() -> std::optional<std::string> {
  if (const char* other = std::getenv("LEAGUE_PROGRAM"); other != nullptr && *other != '\0') {
    return std::filesystem::absolute(other).string();
  }
  return std::nullopt;
}();

// The program the cases run.
const std::string kProgram = kOtherProgram.value_or(LEAGUE_PROGRAM_PATH);

// Whether this is a memcheck build, whose cases run the program under
// valgrind's memcheck.
constexpr bool kMemcheckBuild = std::string_view(LEAGUE_VALGRIND) != "";

// valgrind, where the cases run the program under memcheck: in a memcheck
// build, for the program built with the tests. LEAGUE_PROGRAM's binary runs
// alone: memcheck checks the heap only of a dynamically linked binary, and
// one linked statically, as the release build's is, fails it with reports
// from inside its C library's start-up. Empty where the program runs alone.
const std::string kValgrind = kOtherProgram ? "" : LEAGUE_VALGRIND;

// Says what the cases run, before they do, so that a mistyped
// LEAGUE_PROGRAM cannot test the built program unseen; and if the program
// cannot be run at all, says so and ends the test program with status 1,
// no case run. (A failure here would only mark every case skipped, which
// ctest does not count as failed.)
class NamesTheProgram : public ::testing::Environment {
 public:
  void SetUp() override {
    std::cout << "The end-to-end cases run " << kProgram;
    if (!kValgrind.empty()) {
      std::cout << ", under memcheck (" << kValgrind << ")";
    } else if (kMemcheckBuild) {
      std::cout << ", without valgrind: in a memcheck build, only the program built with the "
                   "tests runs under memcheck";
    }
    std::cout << std::endl;
    if (::access(kProgram.c_str(), X_OK) != 0) {
      std::cerr << "cannot run " << kProgram << ": " << std::strerror(errno) << std::endl;
      std::_Exit(1);
    }
  }
};
[[maybe_unused]] ::testing::Environment* const kNamesTheProgram =
    ::testing::AddGlobalTestEnvironment(new NamesTheProgram);

// The bounds of a run. The program prints the output above, and at most a
// line to standard error: the caps leave room to show a wrong output
// several times as long, and keep a failing test's log to a few kilobytes,
// however much it writes. A change to the sample that outgrows them moves
// them too.
// Under memcheck, standard error holds memcheck's reports too, most of a
// kilobyte or more each, and a report cut short would lose where the bytes
// it names were made: there the cap on bytes is the launcher's default,
// 64 KiB.
const Limits kBounds{.maxBytes = kValgrind.empty() ? 512 : Limits{}.maxBytes, .maxWrites = 64};

// Whether valgrind can start the program as `launch` says. Before the
// program runs, valgrind writes files of its own (copies of the program's
// /proc/self/cmdline and auxv) under the TMPDIR of `launch.env`, or /tmp as
// in every case here, and a file-size limit stops those writes as it stops
// the program's: with SIGXFSZ at its default action, the signal ends
// valgrind there, before the program starts, and a case that expects that
// signal of the program would pass without it. Such a run starts the
// program directly. The program ends inside a write in it, and the case
// with the same limit and SIGXFSZ ignored runs the same code under
// memcheck. A launch without a limit of its own gets the launcher's, a
// byte past the cap on bytes: more than valgrind writes.
bool ValgrindCanStart(const Launch& launch) {
  return !launch.fileLimit || std::ranges::count(launch.ignoredSignals, SIGXFSZ) > 0;
}

// Runs `program` as `launch` says, within `kBounds`, and fails the test if
// the run itself went wrong: the program hung or wrote past a cap. What it
// did is returned for the test to check, whatever happened.
Outcome RunWithinBounds(const std::string& program, const Launch& launch) {
  Outcome outcome = test_support::RunProgram(program, launch, kBounds);
  if (!outcome.fault.empty()) {
    ADD_FAILURE() << outcome.fault << "; what it wrote is checked below";
  }
  return outcome;
}

// The status valgrind exits with in place of the program's where memcheck
// reported an error, so that the case fails on the status whether or not
// it reads the reports.
constexpr int kMemcheckErrorStatus = 99;

// valgrind's options before the program's path.
const std::vector<std::string> kMemcheckOptions{
    // None from ~/.valgrindrc, ./.valgrindrc or $VALGRIND_OPTS, which could
    // send the reports elsewhere or hide them.
    "--command-line-only=yes",
    // Its reports and nothing else.
    "-q",
    "--tool=memcheck",
    // No gdb server, whose file under /tmp a case's file-size limit would
    // stop at the start.
    "--vgdb=no",
    // A definite leak (a block that nothing points to any more at exit) is
    // an error, shown with the stack that made it.
    "--leak-check=full",
    "--show-leak-kinds=definite",
    "--errors-for-leak-kinds=definite",
    // A report of bytes never set says where they were made.
    "--track-origins=yes",
    "--error-exitcode=" + std::to_string(kMemcheckErrorStatus),
    // The reports go to the program's standard error, which every case
    // checks.
    "--log-fd=2",
};

// Runs the program as `launch` says, as RunWithinBounds does, under
// memcheck where kValgrind is set and valgrind can start it; then fails the
// test if memcheck reported an error.
Outcome RunTheProgram(Launch launch) {
  if (kValgrind.empty() || !ValgrindCanStart(launch)) {
    return RunWithinBounds(kProgram, launch);
  }
  std::vector<std::string> args = kMemcheckOptions;
  args.push_back(kProgram);
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  launch.args = std::move(args);
  Outcome outcome = RunWithinBounds(kValgrind, launch);
  if (outcome.exitStatus == kMemcheckErrorStatus) {
    ADD_FAILURE() << "memcheck reported an error in the program: valgrind exited with status "
                  << kMemcheckErrorStatus << "; its reports are in standard error, checked below";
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

// Checks that `outcome`, of a run with standard output on `out`, is a
// complete, successful run: the fixed bytes, nothing on standard error,
// status 0, and on the socket the expected writes. The bytes are compared
// first and the writes only by their sizes, so that one wrong byte fails
// briefly.
void ExpectTheFixedRun(const Outcome& outcome, Stdout out = Stdout::kSocket) {
  EXPECT_EQ(outcome.exitStatus, 0) << "signal " << outcome.signal;
  EXPECT_EQ(outcome.output, ExpectedOutput());
  if (out == Stdout::kSocket) {
    EXPECT_EQ(SizesOf(outcome.writes), ExpectedWriteSizes());
  }
  EXPECT_EQ(outcome.errors, "");
}

struct OutputCase {
  const char* what;
  Stdout out;
};

class ProgramOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(ProgramOutput, IsTheFixedTextWithStatus0) {
  const OutputCase& c = GetParam();
  ExpectTheFixedRun(RunTheProgram({.out = c.out}), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramOutput,
    ::testing::Values(OutputCase{"on a socket in the expected writes", Stdout::kSocket},
                      OutputCase{"through a pipe with a reader", Stdout::kPipe},
                      OutputCase{"into a regular file", Stdout::kFile}),
    test_support::CaseName{});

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
    ExpectTheFixedRun(RunTheProgram(launch));
  }
}

struct SignalCase {
  const char* what;
  Launch launch;
  int signal;  // the signal whose default action ends the program
};

class ProgramSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ProgramSignal, EndsByTheSignalSilentlyAsAnyFilter) {
  const SignalCase& c = GetParam();
  const Outcome outcome = RunTheProgram(c.launch);
  EXPECT_EQ(outcome.signal, c.signal) << "exit status " << outcome.exitStatus;
  EXPECT_EQ(outcome.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramSignal,
                         ::testing::Values(SignalCase{"SIGPIPE when its pipe has no reader",
                                                      {.out = Stdout::kPipeWithoutReader},
                                                      SIGPIPE},
                                           SignalCase{"SIGXFSZ when its file may not grow",
                                                      {.out = Stdout::kFile, .fileLimit = 0},
                                                      SIGXFSZ}),
                         test_support::CaseName{});

struct FailureCase {
  const char* what;
  Launch launch;
  int error;
  std::size_t written;  // how much of the output got through before the failure
};

class ProgramFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ProgramFailure, ReportsTheFirstFailedWriteAndExitsWithStatus1) {
  const FailureCase& c = GetParam();
  const Outcome outcome = RunTheProgram(c.launch);
  EXPECT_EQ(outcome.exitStatus, 1) << "signal " << outcome.signal;
  EXPECT_EQ(outcome.errors, WriteErrorMessage(c.error));
  EXPECT_EQ(outcome.output, ExpectedOutput().substr(0, c.written));
}

// The write of `line`, one of the report lines, fails with `error`, as a
// terminal or a network file system may report EIO, or a full non-blocking
// standard output EAGAIN, and the writes after it would succeed: a run that
// went on would print what follows the line. The output before it got
// through. Every write of the line's size fails, so a retry of it fails too,
// and a run that retried it for as long as it failed would hang.
FailureCase FailsAlone(const char* what, std::string_view line, int error) {
  return {what,
          {.failingWrite = test_support::FailingWrite{.size = line.size(), .error = error}},
          error,
          static_cast<std::size_t>(ExpectedOutput().find(line))};
}

// Standard output on a file that may not grow past `bytes`, with SIGXFSZ
// ignored: the write that would pass the limit fails with EFBIG, after the
// first `bytes` bytes of the output got through. With `closeError`, the
// close of standard output would fail with it too, had the run got there.
FailureCase FileFullAfter(const char* what, std::size_t bytes, int closeError = 0) {
  return {what,
          {.out = Stdout::kFile,
           .fileLimit = bytes,
           .ignoredSignals = {SIGXFSZ},
           .closeError = closeError},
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
        FailsAlone("EIO on the first report line while later writes go through", kFirstLine, EIO),
        FailsAlone("EIO on the second report line while later writes go through", kSecondLine, EIO),
        FailsAlone("EAGAIN on the second report line, as on a full non-blocking output",
                   kSecondLine, EAGAIN),
        // write(2) returns 0 for every one-byte write: it takes nothing, sets
        // no errno, and would take nothing again if retried.
        FailureCase{"every write of the listing takes nothing",
                    {.failingWrite = test_support::FailingWrite{.size = 1, .error = 0}},
                    ENOSPC,
                    kReportSize},
        // The listing's error comes first, so it is the one reported,
        // whatever the close would say.
        FileFullAfter("listing fails and the close would fail too", kReportSize + 1, EIO),
        FailureCase{"closing standard output fails, everything written",
                    {.closeError = EIO},
                    EIO,
                    kOutputSize},
        // Linux has released the descriptor when close returns EINTR, so a
        // second close could only fail or close another. Here every close of
        // it fails, so a close retried in a loop hangs the run.
        FailureCase{"closing standard output is interrupted, everything written",
                    {.closeError = EINTR},
                    EINTR,
                    kOutputSize}),
    test_support::CaseName{});

// strace, from tests/CMakeLists.txt: empty where it was not found when the
// build was configured.
const std::string kStrace = LEAGUE_STRACE;

// Why strace cannot be used here: it was not found, or it cannot trace, as
// where ptrace is refused or it is gone since; empty if it can.
std::string WhyStraceCannotTrace() {
  if (kStrace.empty()) {
    return "strace was not found when the build was configured (cmake/LeagueTesting.cmake)";
  }
  try {
    const Outcome outcome =
        test_support::RunProgram(kStrace, {.args = {"-o", "/dev/null", "/bin/true"}}, kBounds);
    if (outcome.exitStatus == 0) {
      return "";
    }
    return "strace cannot trace here: " + outcome.errors + outcome.fault;
  } catch (const std::system_error& error) {
    return std::string("strace cannot trace here: ") + error.what();
  }
}

// The cases above fail every close of standard output, which leaves it open,
// so that a close retried once after EINTR would report the same error. On
// Linux the descriptor is released even when close reports EINTR: a retry
// could only fail with EBADF in place of the real error, or close another.
// Here strace fails the first close of standard output's file alone, and
// leaves it open: a retry would succeed, and the run would report nothing.
// strace's trace of those closes shows a retry, whatever it returned.
TEST(Program, ReportsAnInterruptedCloseWithoutRetryingIt) {
  if (const std::string why = WhyStraceCannotTrace(); !why.empty()) {
    CANNOT_RUN_HERE(why);
  }
  const test_support::TempFile trace("strace_");
  // strace resolves /dev/stdout in its own process, whose standard output
  // the program inherits. The program runs without valgrind, even in a
  // memcheck build, so that the closes strace fails and traces are the
  // program's alone; and without the leak check, as under any tracer
  // (tests/README.md).
  const Outcome outcome = RunWithinBounds(
      kStrace, {.out = Stdout::kFile,
                .args = {"-o", trace.Path(), "-e", "quiet=all", "-P", "/dev/stdout", "-e",
                         "trace=close", "-e", "inject=close:error=EINTR:when=1", kProgram},
                .env = {"ASAN_OPTIONS=detect_leaks=0"}});
  EXPECT_EQ(outcome.exitStatus, 1) << "signal " << outcome.signal;
  EXPECT_EQ(outcome.errors, WriteErrorMessage(EINTR));
  EXPECT_EQ(outcome.output, ExpectedOutput());
  const std::string closes = trace.Contents();
  EXPECT_EQ(std::ranges::count(closes, '\n'), 1) << "strace's trace of the closes:\n" << closes;
}

}  // namespace
