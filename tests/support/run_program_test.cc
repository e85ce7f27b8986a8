#include "tests/support/run_program.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/cannot_run.h"
#include "tests/support/case_name.h"
#include "tests/support/failing_system_call.h"
#include "tests/support/unique_fd.h"

namespace test_support {
namespace {

using test_support::PrintTo;

using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Limits that a run reaches only when it must: the stand-in ends in
// milliseconds, even under the sanitizers on a loaded machine. The caps are
// small, so that a flood is stopped early.
const Limits kLimits{.run = std::chrono::seconds(10), .maxBytes = 4096, .maxWrites = 100};

// Runs the stand-in, which does `launch.args` in order (see stand_in.cc).
Outcome RunStandIn(const Launch& launch, const Limits& limits = kLimits) {
  return RunProgram(STAND_IN, launch, limits);
}

// Runs `undo` when destroyed.
class Undo {
 public:
  explicit Undo(std::function<void()> undo) : undo_(std::move(undo)) {}
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() { undo_(); }

 private:
  std::function<void()> undo_;
};

// What the test process has changed while the launcher runs, as a test runner
// or an IDE's adapter may have.
enum class Runner {
  kPlain,
  kSignalsBlocked,  // SIGPIPE and SIGXFSZ blocked
  kSignalsIgnored,  // SIGHUP, SIGINT, SIGQUIT, SIGTERM and SIGUSR1 ignored, as by nohup and shells
  kStdinDevNull,    // standard input on /dev/null: a read returns at once
  kSanitizerOptions,  // ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS set
  kCoreFiles,         // core files allowed up to the hard limit, as by `ulimit -c unlimited`
};

// This process's limit on core files.
rlimit CoreLimit() {
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) != 0) {
    throw std::system_error(errno, std::system_category(), "getrlimit RLIMIT_CORE");
  }
  return core;
}

// Makes the change `runner` says to this process, until the result is destroyed.
Undo Change(Runner runner) {
  switch (runner) {
    case Runner::kPlain:
      break;
    case Runner::kSignalsBlocked: {
      sigset_t blocked;
      sigset_t saved;
      sigemptyset(&blocked);
      sigaddset(&blocked, SIGPIPE);
      sigaddset(&blocked, SIGXFSZ);
      if (::sigprocmask(SIG_BLOCK, &blocked, &saved) != 0) {
        throw std::system_error(errno, std::system_category(), "sigprocmask");
      }
      return Undo([saved] { ::sigprocmask(SIG_SETMASK, &saved, nullptr); });
    }
    case Runner::kSignalsIgnored: {
      std::vector<std::pair<int, void (*)(int)>> saved;
      for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1}) {
        saved.emplace_back(signal, std::signal(signal, SIG_IGN));
      }
      return Undo([saved] {
        for (const auto& [signal, handler] : saved) {
          std::signal(signal, handler);
        }
      });
    }
    case Runner::kStdinDevNull: {
      const int saved = ::dup(STDIN_FILENO);
      if (saved < 0) {
        throw std::system_error(errno, std::system_category(), "dup standard input");
      }
      ::close(STDIN_FILENO);
      if (::open("/dev/null", O_RDONLY) != STDIN_FILENO) {
        throw std::system_error(errno, std::system_category(), "open /dev/null as standard input");
      }
      return Undo([saved] {
        ::dup2(saved, STDIN_FILENO);
        ::close(saved);
      });
    }
    case Runner::kSanitizerOptions: {
      std::vector<std::pair<std::string, std::optional<std::string>>> saved;
      for (const auto& [name, value] : {std::pair{"ASAN_OPTIONS", "detect_leaks=0"},
                                        std::pair{"UBSAN_OPTIONS", "print_stacktrace=1"},
                                        std::pair{"LSAN_OPTIONS", "report_objects=1"}}) {
        const char* old = std::getenv(name);
        saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value, 1);
      }
      return Undo([saved] {
        for (const auto& [name, value] : saved) {
          value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
      });
    }
    case Runner::kCoreFiles: {
      const rlimit saved = CoreLimit();
      const rlimit allowed{saved.rlim_max, saved.rlim_max};
      if (::setrlimit(RLIMIT_CORE, &allowed) != 0) {
        throw std::system_error(errno, std::system_category(), "setrlimit RLIMIT_CORE");
      }
      return Undo([saved] { ::setrlimit(RLIMIT_CORE, &saved); });
    }
  }
  return Undo([] {});
}

// Why the change `runner` says makes no difference here, so that a row run
// with it would pass without checking what it names; empty if it does.
std::string WhyItChecksNothing(Runner runner) {
  if (runner == Runner::kCoreFiles && CoreLimit().rlim_max == 0) {
    return "the core-file limit cannot be checked: this runner's hard limit on core files is 0 "
           "(ulimit -Hc 0), so the program starts with 0 whether the launcher sets it or not";
  }
  return "";
}

struct LaunchCase {
  const char* what;
  Launch launch;  // its args are the stand-in's actions
  Runner runner = Runner::kPlain;
  Limits limits = kLimits;
  int exitStatus = -1;
  int signal = 0;
  Matcher<const std::vector<std::string>&> writes = IsEmpty();
  // Checked where standard output is not the socket, whose writes show it.
  Matcher<const std::string&> output = ::testing::_;
  std::string errors{};
  std::string fault{};
};

// Whether this process has a child, running or ended and not yet reaped.
bool HasAChild() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

class RunProgramCase : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(RunProgramCase, CollectsWhatTheProgramDidAndNamesTheFault) {
  const LaunchCase& c = GetParam();
  if (const std::string why = WhyItChecksNothing(c.runner); !why.empty()) {
    CANNOT_RUN_HERE(why);
  }
  std::optional<Outcome> outcome;
  {
    const Undo undo = Change(c.runner);
    outcome = RunStandIn(c.launch, c.limits);
  }
  EXPECT_EQ(outcome->exitStatus, c.exitStatus);
  EXPECT_EQ(outcome->signal, c.signal);
  EXPECT_THAT(outcome->writes, c.writes);
  EXPECT_THAT(outcome->output, c.output);
  EXPECT_EQ(outcome->errors, c.errors);
  EXPECT_EQ(outcome->fault, c.fault);
  EXPECT_FALSE(HasAChild()) << "the launcher returned before it had reaped the program";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunProgramCase,
    ::testing::Values(
        LaunchCase{.what = "each write apart, standard error and the exit status",
                   .launch = {.args = {"out:ab", "out:c", "err:oops", "exit:3"}},
                   .exitStatus = 3,
                   .writes = ElementsAre("ab", "c"),
                   .errors = "oops"},
        LaunchCase{.what = "an empty write is a write, and reading goes on",
                   .launch = {.args = {"out:ab", "out:", "out:c"}},
                   .exitStatus = 0,
                   .writes = ElementsAre("ab", "", "c")},
        LaunchCase{.what = "standard output on a pipe, read to its end",
                   .launch = {.out = Stdout::kPipe, .args = {"out:ab", "out:c"}},
                   .exitStatus = 0,
                   .output = Eq("abc")},
        LaunchCase{.what = "standard output on dev full",
                   .launch = {.out = Stdout::kDevFull, .args = {"out:ab"}},
                   .exitStatus = 125,
                   .errors = "stand_in: out:ab: No space left on device\n"},
        LaunchCase{.what = "standard output closed",
                   .launch = {.out = Stdout::kClosed, .args = {"out:ab"}},
                   .exitStatus = 125,
                   .errors = "stand_in: out:ab: Bad file descriptor\n"},
        LaunchCase{.what = "a close of standard output that fails",
                   .launch = {.args = {"out:ab", "close:1"}, .closeError = EIO},
                   .exitStatus = 125,
                   .writes = ElementsAre("ab"),
                   .errors = "stand_in: close:1: Input/output error\n"},
        LaunchCase{.what = "writes to standard output of one size that fail, and no others",
                   .launch = {.args = {"out:ab", "err:abc", "out:abcd", "out:abc", "out:x"},
                              .failingWrite = FailingWrite{.size = 3, .error = EIO}},
                   .exitStatus = 125,
                   .writes = ElementsAre("ab", "abcd"),
                   .errors = "abcstand_in: out:abc: Input/output error\n"},
        LaunchCase{.what = "endless writes, killed at the cap on writes",
                   .launch = {.args = {"flood"}},
                   .signal = SIGKILL,
                   .writes = AllOf(SizeIs(kLimits.maxWrites), Each("x")),
                   .fault = "the program made more than 100 writes to standard output and was "
                            "killed; the first 100 are kept"},
        LaunchCase{.what = "output past the cap on bytes",
                   .launch = {.args = {"out:ab", "out-bytes:4095", "hang"}},
                   .signal = SIGKILL,
                   .writes = ElementsAre("ab"),
                   .fault = "the program wrote more than 4096 bytes to standard output and was "
                            "killed; the writes within them are kept"},
        LaunchCase{.what = "output on a pipe past the cap on bytes",
                   .launch = {.out = Stdout::kPipe, .args = {"out:ab", "out-bytes:4095", "hang"}},
                   .signal = SIGKILL,
                   .output = Eq("ab" + std::string(4094, 'x')),
                   .fault = "the program wrote more than 4096 bytes to standard output and was "
                            "killed; the first 4096 are kept"},
        LaunchCase{.what = "endless writes into a file, ended by the file size limit at the cap",
                   .launch = {.out = Stdout::kFile, .args = {"out:ab", "flood"}},
                   .signal = SIGXFSZ,
                   .output = Eq("ab" + std::string(4094, 'x')),
                   .fault = "the program wrote more than 4096 bytes to standard output; the "
                            "first 4096 are kept"},
        LaunchCase{.what = "a write longer than the socket takes whole",
                   .launch = {.args = {"out:ab", "out-bytes:70000", "hang"}},
                   .signal = SIGKILL,
                   .writes = ElementsAre("ab"),
                   .fault = "the program made a write of more than 65536 bytes to standard "
                            "output and was killed; the writes before it are kept"},
        LaunchCase{.what = "standard error past the cap on bytes",
                   .launch = {.args = {"err:ab", "err-bytes:5000", "hang"}},
                   .signal = SIGKILL,
                   .errors = "ab" + std::string(4094, 'x'),
                   .fault = "the program wrote more than 4096 bytes to standard error and was "
                            "killed; the first 4096 are kept"},
        LaunchCase{.what = "SIGPIPE blocked in the runner still ends the program",
                   .launch = {.out = Stdout::kPipeWithoutReader, .args = {"out:x"}},
                   .runner = Runner::kSignalsBlocked,
                   .signal = SIGPIPE},
        LaunchCase{.what = "SIGXFSZ blocked in the runner still ends the program",
                   .launch = {.out = Stdout::kFile, .args = {"out:x"}, .fileLimit = 0},
                   .runner = Runner::kSignalsBlocked,
                   .signal = SIGXFSZ},
        LaunchCase{.what = "signals the runner ignores start with their default action",
                   .launch = {.args = {"ignored"}, .ignoredSignals = {SIGPIPE}},
                   .runner = Runner::kSignalsIgnored,
                   .exitStatus = 0,
                   .writes = ElementsAre("ignored: 13")},
        LaunchCase{.what = "no core files, where the runner allows them",
                   // A sanitized stand-in would set its core limit to 0 itself, hiding the
                   // launcher's. These options replace the runner's, so they keep the
                   // detect_leaks=0 of a run under strace (tests/README.md).
                   .launch = {.args = {"limits"},
                              .env = {"ASAN_OPTIONS=disable_coredump=0:detect_leaks=0"}},
                   .runner = Runner::kCoreFiles,
                   .exitStatus = 0,
                   .writes = ElementsAre(StartsWith("core 0 "))},
        LaunchCase{.what = "the file size limit asked for",
                   .launch = {.args = {"limits"}, .fileLimit = 1000},
                   .exitStatus = 0,
                   .writes = ElementsAre(EndsWith(" fsize 1000/1000"))},
        LaunchCase{.what = "into a file, a file size limit at most one byte past the cap",
                   .launch = {.out = Stdout::kFile, .args = {"limits"}, .fileLimit = 1'000'000},
                   .exitStatus = 0,
                   .output = Eq("core 0 fsize 4097/4097")},
        LaunchCase{.what = "a run limit past the longest poll waits, taken as it",
                   .launch = {.args = {"out:ab"}},
                   .limits = {.run = std::chrono::milliseconds::max(),
                              .maxBytes = kLimits.maxBytes,
                              .maxWrites = kLimits.maxWrites},
                   .exitStatus = 0,
                   .writes = ElementsAre("ab")},
        LaunchCase{.what = "a SIGKILL of its own is no hang",
                   .launch = {.args = {"out:ab", "kill:9"}},
                   .signal = SIGKILL,
                   .writes = ElementsAre("ab")},
        LaunchCase{
            .what = "environment from the launch, sanitizer options from the runner",
            .launch = {.args = {"env:LANG", "env:HOME", "env:ASAN_OPTIONS", "env:UBSAN_OPTIONS",
                                "env:LSAN_OPTIONS"},
                       .env = {"LANG=C", "LSAN_OPTIONS=verbosity=0"}},
            .runner = Runner::kSanitizerOptions,
            .exitStatus = 0,
            .writes = ElementsAre("LANG=C", "HOME unset", "ASAN_OPTIONS=detect_leaks=0",
                                  "UBSAN_OPTIONS=print_stacktrace=1", "LSAN_OPTIONS=verbosity=0")}),
    CaseName{});

// A program that writes and then hangs, until the launcher kills it at the
// run limit.
struct HangCase {
  const char* what;
  Launch launch;  // its args are the stand-in's actions: "out:ab", then a hang
  Runner runner = Runner::kPlain;
};

// The run limits a hang is tried with, and how the fault names each. The
// first is short, so that the run ends quickly; but on a slow or busy
// machine the stand-in may not even have started by then, so a run killed
// before it wrote anything is made again with the next.
struct RunLimit {
  std::chrono::milliseconds run;
  const char* named;
};
const std::array<RunLimit, 3> kRunLimits{{{std::chrono::milliseconds(300), "300 ms"},
                                          {std::chrono::milliseconds(1500), "1500 ms"},
                                          {std::chrono::seconds(10), "10 s"}}};

class RunLimitCase : public ::testing::TestWithParam<HangCase> {};

// The run lasts at least its limit; a launcher that used another limit
// would name it, or kill the program early, or never.
TEST_P(RunLimitCase, KillsTheProgramAndNamesTheLimit) {
  const HangCase& c = GetParam();
  const Undo undo = Change(c.runner);
  for (const RunLimit& limit : kRunLimits) {
    Limits limits = kLimits;
    limits.run = limit.run;
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = RunStandIn(c.launch, limits);
    const auto took = std::chrono::steady_clock::now() - start;
    if (outcome.signal == SIGKILL && outcome.writes.empty() && &limit != &kRunLimits.back()) {
      continue;
    }
    EXPECT_EQ(outcome.signal, SIGKILL);
    EXPECT_THAT(outcome.writes, ElementsAre("ab"));
    EXPECT_EQ(outcome.fault,
              std::string("the program did not finish within ") + limit.named + " and was killed");
    EXPECT_GE(took, limit.run) << "the program was killed before its run limit";
    break;
  }
  EXPECT_FALSE(HasAChild()) << "the launcher returned before it had reaped the program";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunLimitCase,
    ::testing::Values(HangCase{"a hang", {.args = {"out:ab", "hang"}}},
                      HangCase{"a read of standard input, even with the runner on /dev/null",
                               {.args = {"out:ab", "read"}},
                               Runner::kStdinDevNull},
                      HangCase{"a hang after closing standard output and error",
                               {.args = {"out:ab", "close:1", "close:2", "hang"}}}),
    CaseName{});

TEST(RunProgram, NamesExecveWhenTheProgramIsMissing) {
  EXPECT_THAT([] { RunProgram("/nonexistent/program", {}, kLimits); },
              ::testing::ThrowsMessage<std::system_error>(
                  Eq("cannot start /nonexistent/program: execve: No such file or directory")));
  EXPECT_FALSE(HasAChild()) << "the launcher left the child that could not start the program";
}

// "returned: exit 3, signal 0, writes ab|c, fault: ..." of a run of the
// stand-in, or "threw: <what>" if the launcher threw.
std::string Attempt(const Launch& launch, const Limits& limits) {
  try {
    const Outcome outcome = RunStandIn(launch, limits);
    std::string writes;
    for (const std::string& write : outcome.writes) {
      writes += (writes.empty() ? "" : "|") + write;
    }
    return "returned: exit " + std::to_string(outcome.exitStatus) + ", signal " +
           std::to_string(outcome.signal) + ", writes " + writes + ", fault: " + outcome.fault +
           "\n";
  } catch (const std::exception& e) {
    return std::string("threw: ") + e.what() + "\n";
  }
}

// A call of the launcher's own that goes wrong mid-run, made so by a
// seccomp filter, which cannot be undone: each case runs in a child process.
struct LauncherFailureCase {
  const char* what;
  long call;  // the system call that fails
  int error;  // the errno it fails with
  std::chrono::milliseconds run;
  Matcher<const std::string&> said;
};

class LauncherFailure : public ::testing::TestWithParam<LauncherFailureCase> {};

// The stand-in writes and then hangs. A program the launcher could not
// kill is left to its death signal, which the child's exit sends.
TEST_P(LauncherFailure, ThrowsNamingWhatFailedAndEndsWhatItCan) {
  const LauncherFailureCase& c = GetParam();
  Limits limits = kLimits;
  limits.run = c.run;
  EXPECT_EXIT(
      {
        if (FailSystemCall(c.call, c.error) != 0) {
          std::cerr << "cannot install the seccomp filter\n";
          std::_Exit(1);
        }
        std::cerr << Attempt({.args = {"out:ab", "hang"}}, limits);
        std::cerr << (HasAChild() ? "the program was left" : "the program was reaped") << "\n";
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), c.said);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherFailure,
    ::testing::Values(
        // The read fails at the first write, long before the run limit.
        LauncherFailureCase{
            .what = "a read of standard output fails",
            .call = SYS_recvmsg,
            .error = EIO,
            .run = kLimits.run,
            .said = HasSubstr("threw: recvmsg: Input/output error\nthe program was reaped\n")},
        // As where a seccomp filter of the runner's, or a kernel before 5.3,
        // has no pidfd_open: without it the launcher cannot learn of the
        // program's end, so it kills the program and says so at once.
        LauncherFailureCase{.what = "pidfd_open is refused",
                            .call = SYS_pidfd_open,
                            .error = ENOSYS,
                            .run = kLimits.run,
                            .said = HasSubstr("threw: cannot start " STAND_IN
                                              ": pidfd_open: Function not implemented\n"
                                              "the program was reaped\n")},
        LauncherFailureCase{
            .what = "the kill at the run limit is refused",
            .call = SYS_kill,
            .error = EPERM,
            .run = std::chrono::milliseconds(300),
            .said = AllOf(HasSubstr("threw: cannot kill " STAND_IN " (pid "),
                          HasSubstr("): Operation not permitted\nthe program was left\n"))}),
    CaseName{});

// What /proc says the thread `tid` of this process is doing: a line such as
// "61 0x1a2b 0x7ffd... 0x0 ..." (the system call it is blocked in, then its
// arguments), or "running"; "" if it cannot be read.
std::string SystemCallOf(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string line;
  std::getline(file, line);
  return line;
}

// Whether `line`, from SystemCallOf, is a wait that blocks until a child
// ends: wait4 or waitid without WNOHANG.
bool BlockedInAWait(const std::string& line) {
  std::istringstream words(line);
  long call = -1;
  std::array<unsigned long long, 4> args{};
  words >> call;
  for (unsigned long long& arg : args) {
    std::string word;
    words >> word;
    arg = std::strtoull(word.c_str(), nullptr, 0);  // 0 for none
  }
  const unsigned long long options = call == SYS_wait4    ? args[2]
                                     : call == SYS_waitid ? args[3]
                                                          : WNOHANG;
  return (options & WNOHANG) == 0;
}

// The moment when a traced program's end shows on its pidfd but it cannot
// be reaped yet, made certain: the stand-in's tracer holds its end, and
// writes to its standard output and error once the end shows, until the
// test lets it go, which it does only once the launcher is blocked in a
// wait for the program (or has returned). A launcher that reaps without
// waiting returns before the end is let go, with the wrong status, and
// one that stops reading once the end shows misses the writes after it:
// each fails here every time, whatever the machine's timing.
TEST(RunProgram, ReapsATracedProgramOnceLetGoAndReadsWhatItLeftUnread) {
  if (SystemCallOf(::gettid()).empty()) {
    CANNOT_RUN_HERE(
        "cannot read /proc/self/task/<tid>/syscall, which shows when the launcher "
        "waits for the program");
  }
  std::array<int, 2> ends{};
  ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0) << "pipe2: " << std::strerror(errno);
  const UniqueFd readEnd(ends[0]);
  UniqueFd release(ends[1]);
  // The read end, as AHangingProgramDiesWithTheTest passes its write end.
  const UniqueFd inherited(::fcntl(readEnd.Get(), F_DUPFD, STDERR_FILENO + 1));
  ASSERT_GE(inherited.Get(), 0) << "fcntl F_DUPFD: " << std::strerror(errno);
  const Launch launch{.args = {"held-end:" + std::to_string(inherited.Get()) + ":3"}};
  // Room for the tracer's 8193 bytes of standard error.
  const Limits limits{.run = kLimits.run, .maxBytes = 1 << 14, .maxWrites = kLimits.maxWrites};

  std::atomic<pid_t> launcherTid = 0;
  std::atomic<bool> returned = false;
  std::optional<Outcome> outcome;
  std::string threw;
  std::thread launcher([&] {
    launcherTid = ::gettid();
    try {
      outcome = RunStandIn(launch, limits);
    } catch (const std::exception& e) {
      threw = e.what();
    }
    returned = true;
  });
  // Polled, as nothing else tells of a wait: the pause decides only when
  // the end is let go, never whether the case passes. The bound stops a
  // launcher that neither waits nor returns (one that reads until its
  // streams end, which the tracer holds open).
  const auto bound = std::chrono::steady_clock::now() + 2 * kLimits.run;
  bool waited = false;
  while (!returned && !waited && std::chrono::steady_clock::now() < bound) {
    const pid_t tid = launcherTid;
    waited = tid != 0 && BlockedInAWait(SystemCallOf(tid));
    if (!waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const bool done = returned;
  release.Reset();
  launcher.join();
  // A launcher that returned early left the stand-in, which its end, now
  // let go, makes this process's to reap, lest later cases see it.
  const bool leftAChild = HasAChild();
  while (leftAChild && ::waitpid(-1, nullptr, 0) > 0) {
  }

  ASSERT_EQ(threw, "");
  ASSERT_TRUE(waited || done) << "the launcher neither waited for the program nor returned "
                              << "within " << 2 * kLimits.run.count() / 1000 << " s";
  // The status held-end exits with where it cannot be traced, saying why.
  constexpr int kCannotTrace = 77;
  if (outcome->exitStatus == kCannotTrace) {
    std::string why = outcome->errors;
    std::erase(why, '\n');
    CANNOT_RUN_HERE(why);
  }
  EXPECT_EQ(outcome->exitStatus, 3) << "signal " << outcome->signal;
  EXPECT_EQ(outcome->signal, 0);
  EXPECT_THAT(outcome->writes, ElementsAre("before the end", "after the end", "and after it"));
  // The tracer's 8193 bytes 'x' on standard error, shown by their count.
  std::string besides = outcome->errors;
  std::erase(besides, 'x');
  EXPECT_EQ(outcome->errors.size() - besides.size(), 8193U) << "bytes 'x' on standard error";
  EXPECT_EQ(besides, "") << "standard error, but for its bytes 'x'";
  EXPECT_EQ(outcome->fault, "");
  EXPECT_FALSE(leftAChild) << "the launcher returned before it had reaped the program";
}

// Should the test die while the program hangs, killed by its runner's
// timeout say, the program dies with it, long before its run limit. A child
// process plays the test. The stand-in inherits the write end of a pipe, as
// it would any descriptor of the runner's that is not close-on-exec, and
// writes to it once it runs; the pipe ends when the stand-in, its last
// holder, has died.
TEST(RunProgram, AHangingProgramDiesWithTheTest) {
  std::array<int, 2> ends{};
  ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0) << "pipe2: " << std::strerror(errno);
  const UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  // The write end, not close-on-exec, and above 2, where the launcher's
  // setup of the program's standard descriptors leaves it open.
  UniqueFd inherited(::fcntl(writeEnd.Get(), F_DUPFD, STDERR_FILENO + 1));
  ASSERT_GE(inherited.Get(), 0) << "fcntl F_DUPFD: " << std::strerror(errno);
  writeEnd.Reset();
  const std::string running = "fd:" + std::to_string(inherited.Get()) + ":running";
  const pid_t playedTest = ::fork();
  ASSERT_GE(playedTest, 0) << "fork: " << std::strerror(errno);
  if (playedTest == 0) {
    // A group of its own, which the stand-in joins, so that both can be
    // killed at once should the stand-in outlive the played test.
    ::setpgid(0, 0);
    static_cast<void>(Attempt({.args = {running, "hang"}}, kLimits));
    std::_Exit(0);
  }
  inherited.Reset();
  // Reads what the pipe holds, waiting up to the run limit: "" once it ends.
  const auto next = [&readEnd] {
    pollfd ready{readEnd.Get(), POLLIN, 0};
    std::array<char, 64> buffer{};
    if (::poll(&ready, 1, static_cast<int>(kLimits.run.count())) != 1) {
      return std::string("(nothing within the run limit)");
    }
    const ssize_t size = ::read(readEnd.Get(), buffer.data(), buffer.size());
    return std::string(buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
  };
  const std::string started = next();
  ::kill(playedTest, SIGKILL);
  ::waitpid(playedTest, nullptr, 0);
  const std::string afterwards = started == "running" ? next() : "";
  ::kill(-playedTest, SIGKILL);  // whatever is left of the group
  EXPECT_EQ(started, "running") << "what the stand-in wrote once it ran";
  EXPECT_EQ(afterwards, "") << "after the played test died, the stand-in lived on";
}

}  // namespace
}  // namespace test_support
