// End-to-end tests: run the built program and check what it writes, how it
// splits its output into writes, and how it exits.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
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
#include "tests/support/seqpacket.h"
#include "tests/support/temp_file.h"
#include "tests/support/unique_fd.h"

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

// Where the program's standard output goes.
enum class Stdout {
  kSocket,             // a SOCK_SEQPACKET socket, which keeps every write apart
  kDevFull,            // /dev/full: every write fails with ENOSPC
  kClosed,             // no descriptor at all: every write fails with EBADF
  kLimitedFile,        // a temporary file that may not grow past `fileLimit` bytes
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

// How long one run may take before the program is killed and its test fails.
// The program ends in milliseconds, even under the sanitizers on a loaded
// machine: this bounds a run that hangs, it does not time one.
constexpr std::chrono::seconds kRunLimit{20};

// How long, once a hung program is killed, what it wrote is still read.
constexpr std::chrono::seconds kDrainLimit{1};

// The C strings of `strings`, followed by a null pointer, as execve takes them.
std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// A pipe, both ends close-on-exec: {read end, write end}. Throws on failure.
std::pair<test_support::UniqueFd, test_support::UniqueFd> Pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::system_category(), "pipe2");
  }
  return {test_support::UniqueFd(ends[0]), test_support::UniqueFd(ends[1])};
}

// Reads what `fd` has ready and appends it to `text`; false at end of file.
// Throws if the read fails.
bool ReadSome(int fd, std::string& text) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t size = ::read(fd, buffer.data(), buffer.size());
    if (size < 0 && errno == EINTR) {
      continue;
    }
    if (size < 0) {
      throw std::system_error(errno, std::system_category(), "read");
    }
    text.append(buffer.data(), static_cast<std::size_t>(size));
    return size > 0;
  }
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

// The descriptors the child makes the program's own.
struct ChildFds {
  int socket;    // Stdout::kSocket
  int file;      // Stdout::kLimitedFile
  int pipe;      // Stdout::kPipeWithoutReader
  int errors;    // standard error, always
  int report;    // close-on-exec: where the child says why it cannot start the program
  pid_t parent;  // the test, which the program must not outlive
};

// In the child, between fork and exec: sets up what `launch` asks for and
// becomes the program, or reports the call that failed and its errno on
// `fds.report` and ends. Makes system calls only, as a child of fork must.
[[noreturn]] void BecomeTheProgram(const Launch& launch, const ChildFds& fds, char* const argv[],
                                   char* const envp[]) {
  const auto check = [&fds](bool ok, const char* what) {
    if (!ok) {
      FailChild(fds.report, what, errno);
    }
  };
  // If the test dies, killed by ctest's timeout say, the program goes with it.
  check(::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0, "prctl PR_SET_PDEATHSIG");
  if (::getppid() != fds.parent) {
    ::_exit(127);  // it died before the line above; nobody is left to report to
  }
  int out = -1;
  switch (launch.out) {
    case Stdout::kSocket:
      out = fds.socket;
      break;
    case Stdout::kDevFull:
      out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      check(out >= 0, "open /dev/full");
      break;
    case Stdout::kClosed:
      check(::close(STDOUT_FILENO) == 0 || errno == EBADF, "close standard output");
      break;
    case Stdout::kLimitedFile:
      out = fds.file;
      break;
    case Stdout::kPipeWithoutReader:
      out = fds.pipe;
      break;
  }
  if (out >= 0) {
    check(::dup2(out, STDOUT_FILENO) == STDOUT_FILENO, "dup2 onto standard output");
  }
  check(::dup2(fds.errors, STDERR_FILENO) == STDERR_FILENO, "dup2 onto standard error");
  // The program gets standard input, output and error, and nothing more.
  check(::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0, "close_range");
  // Set here, whatever the test process does with them. A signal that ends
  // the program leaves no core file.
  for (const int signal : {SIGPIPE, SIGXFSZ}) {
    check(std::signal(signal, SIG_DFL) != SIG_ERR, "signal SIG_DFL");
  }
  for (const int signal : launch.ignoredSignals) {
    check(std::signal(signal, SIG_IGN) != SIG_ERR, "signal SIG_IGN");
  }
  const rlimit noCore{0, 0};
  check(::setrlimit(RLIMIT_CORE, &noCore) == 0, "setrlimit RLIMIT_CORE");
  if (launch.out == Stdout::kLimitedFile) {
    rlimit size{};
    check(::getrlimit(RLIMIT_FSIZE, &size) == 0, "getrlimit RLIMIT_FSIZE");
    size.rlim_cur = launch.fileLimit;
    check(::setrlimit(RLIMIT_FSIZE, &size) == 0, "setrlimit RLIMIT_FSIZE");
  }
  if (launch.closeError != 0) {
    if (const int error = test_support::FailCloseOf(STDOUT_FILENO, launch.closeError)) {
      FailChild(fds.report, "make close fail (seccomp)", error);
    }
  }
  ::execve(argv[0], argv, envp);
  FailChild(fds.report, "execve " LEAGUE_PROGRAM, errno);
}

// A started program. Killed and reaped if it is still running when this is
// destroyed, so that a test that throws leaves no process behind.
class Child {
 public:
  // Takes charge of the child `pid`. Throws if it cannot watch for its end,
  // after killing it.
  explicit Child(pid_t pid) : pid_(pid), ended_(PidFd(pid)) {
    if (ended_.Get() < 0) {
      const int error = errno;
      static_cast<void>(Kill());
      Reap();
      throw std::system_error(error, std::system_category(), "pidfd_open");
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (Kill()) {
      static_cast<void>(::waitpid(pid_, nullptr, 0));
    }
  }

  // Readable once the program has ended.
  [[nodiscard]] int EndedFd() const { return ended_.Get(); }

  // Kills the program unless it has already been reaped, when its pid may
  // belong to another process by now. Returns whether it was killed.
  bool Kill() const { return !status_ && ::kill(pid_, SIGKILL) == 0; }

  // Waits for the program to end, once, and returns its wait status.
  int Reap() {
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, 0) == pid_) {
        status_ = status;
      } else if (errno != EINTR) {
        throw std::system_error(errno, std::system_category(), "waitpid");
      }
    }
    return *status_;
  }

 private:
  // pidfd_open(2). Called by its number: glibc 2.36 declares the wrapper
  // without C linkage, so C++ cannot link it.
  static int PidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

  pid_t pid_;
  test_support::UniqueFd ended_;
  std::optional<int> status_;
};

// What the test reads while the program runs.
struct Collected {
  std::string startReport;  // why the child could not start the program, if it could not
  std::string errors;
  std::vector<std::string> writes;
  int status = 0;  // the program's wait status
  bool killed = false;
};

// Reads the start report on `startFd`, standard error on `errorsFd` and the
// program's writes on `socket`, all as they come, until each has ended and
// the program has exited. After `kRunLimit`, the program is killed if it is
// still running, and what it wrote is read for `kDrainLimit` more at most,
// in case something it started holds its output open. Throws if a call
// fails.
Collected Collect(Child& child, test_support::SeqPacketPair& socket, int startFd, int errorsFd) {
  Collected collected;
  enum { kStart, kErrors, kSocket, kEnded };
  std::array<pollfd, 4> watched{{{startFd, POLLIN, 0},
                                 {errorsFd, POLLIN, 0},
                                 {socket.ReadEnd(), POLLIN, 0},
                                 {child.EndedFd(), POLLIN, 0}}};
  auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  bool draining = false;
  // A negative descriptor is one poll skips: that stream has ended.
  while (std::ranges::any_of(watched, [](const pollfd& p) { return p.fd >= 0; })) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (draining) {
        break;
      }
      collected.killed = child.Kill();
      draining = true;
      deadline = std::chrono::steady_clock::now() + kDrainLimit;
      continue;
    }
    const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      throw std::system_error(errno, std::system_category(), "poll");
    }
    if (ready <= 0) {
      continue;  // timed out, or interrupted before revents were set
    }
    if (watched[kStart].revents != 0 && !ReadSome(watched[kStart].fd, collected.startReport)) {
      watched[kStart].fd = -1;
    }
    if (watched[kErrors].revents != 0 && !ReadSome(watched[kErrors].fd, collected.errors)) {
      watched[kErrors].fd = -1;
    }
    if (watched[kSocket].revents != 0) {
      if (std::optional<std::string> write = socket.Receive()) {
        collected.writes.push_back(std::move(*write));
      } else {
        watched[kSocket].fd = -1;
      }
    }
    if (watched[kEnded].revents != 0) {
      child.Reap();
      watched[kEnded].fd = -1;
    }
  }
  collected.status = child.Reap();
  return collected;
}

// Runs the program as `launch` says and collects what it did, reading its
// standard error and its output as they come. A run that has not ended
// within `kRunLimit` is killed and fails the test. Throws when the program
// cannot be started, naming the call that failed and why.
Outcome RunProgram(const Launch& launch) {
  test_support::SeqPacketPair socket;
  auto [errRead, errWrite] = Pipe();
  auto [outRead, outWrite] = Pipe();
  outRead.Reset();  // the program's output pipe never has a reader
  // The child reports here why it could not start the program; a successful
  // exec closes it empty.
  auto [startRead, startWrite] = Pipe();
  std::optional<test_support::TempFile> file;
  if (launch.out == Stdout::kLimitedFile) {
    file.emplace("league_stdout_");
  }

  std::vector<std::string> argStrings{LEAGUE_PROGRAM};
  argStrings.insert(argStrings.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> envStrings = launch.env;
  const std::vector<char*> argv = NullTerminated(argStrings);
  const std::vector<char*> envp = NullTerminated(envStrings);
  const ChildFds fds{socket.WriteEnd(), file ? file->Fd() : -1, outWrite.Get(),
                     errWrite.Get(),    startWrite.Get(),       ::getpid()};

  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::system_error(errno, std::system_category(), "cannot start the program: fork");
  }
  if (pid == 0) {
    BecomeTheProgram(launch, fds, argv.data(), envp.data());
  }
  Child child(pid);
  // Only the program holds the write ends now, so each read ends with it.
  socket.CloseWriteEnd();
  errWrite.Reset();
  outWrite.Reset();
  startWrite.Reset();

  Collected collected = Collect(child, socket, startRead.Get(), errRead.Get());

  if (collected.startReport.size() == sizeof(ChildFailure)) {
    ChildFailure failure{};
    std::memcpy(&failure, collected.startReport.data(), sizeof failure);
    throw std::system_error(failure.error, std::system_category(),
                            std::string("cannot start the program: ") + failure.what);
  }
  if (collected.killed) {
    ADD_FAILURE() << "the program did not finish within " << kRunLimit.count()
                  << " s and was killed; what it wrote until then is checked below";
  }
  Outcome outcome;
  if (WIFEXITED(collected.status)) {
    outcome.exitStatus = WEXITSTATUS(collected.status);
  }
  if (WIFSIGNALED(collected.status)) {
    outcome.signal = WTERMSIG(collected.status);
  }
  outcome.errors = std::move(collected.errors);
  outcome.writes = std::move(collected.writes);
  outcome.output =
      file ? file->Contents()
           : std::accumulate(outcome.writes.begin(), outcome.writes.end(), std::string());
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
