#include "tests/support/run_program.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/failing_system_call.h"
#include "tests/support/temp_file.h"
#include "tests/support/unique_fd.h"

namespace test_support {
namespace {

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
const Limits kLimits{.run = std::chrono::seconds(10),
                     .kill = std::chrono::seconds(5),
                     .maxBytes = 4096,
                     .maxWrites = 100};

// For a run that must reach the run limit: a short one, so that it ends
// quickly.
const Limits kShortRun = [] {
  Limits limits = kLimits;
  limits.run = std::chrono::milliseconds(300);
  return limits;
}();

// Runs the stand-in, which does `launch.args` in order (see stand_in.cc).
Outcome RunStandIn(const Launch& launch, const Limits& limits = kLimits) {
  return RunProgram(STAND_IN, launch, limits);
}

// Runs the stand-in, which writes and then hangs, until the launcher kills
// it at the run limit. The limit starts at kShortRun's, so that the run ends
// quickly; but on a slow or busy machine the stand-in may not even have
// started by then. So while the stand-in is killed before it wrote
// anything, the run is made again with a limit four times as long, up to
// kLimits.run. A launcher that drops what a killed program wrote fails every
// attempt, the last after 10 s.
Outcome RunStandInUntilKilled(const Launch& launch) {
  for (Limits limits = kShortRun;; limits.run = std::min(limits.run * 4, kLimits.run)) {
    Outcome outcome = RunStandIn(launch, limits);
    const bool wroteNothing =
        outcome.writes.empty() && outcome.output.empty() && outcome.errors.empty();
    if (outcome.signal != SIGKILL || !wroteNothing || limits.run >= kLimits.run) {
      return outcome;
    }
  }
}

// The fault of a run that RunStandInUntilKilled ended, at whichever limit.
const Matcher<const std::string&> kDidNotFinish =
    ::testing::MatchesRegex("the program did not finish within [0-9]+ m?s and was killed");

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
  kSigchldIgnored,  // SIGCHLD set to SIG_IGN
  kStdinDevNull,    // standard input on /dev/null: a read returns at once
  kStdinClosed,     // no standard input: the launcher's first descriptor is 0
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
    case Runner::kSigchldIgnored: {
      void (*saved)(int) = std::signal(SIGCHLD, SIG_IGN);
      return Undo([saved] { std::signal(SIGCHLD, saved); });
    }
    case Runner::kStdinDevNull:
    case Runner::kStdinClosed: {
      const int saved = ::dup(STDIN_FILENO);
      ::close(STDIN_FILENO);
      if (runner == Runner::kStdinDevNull && ::open("/dev/null", O_RDONLY) != STDIN_FILENO) {
        throw std::system_error(errno, std::system_category(), "open /dev/null as standard input");
      }
      return Undo([saved] {
        if (saved >= 0) {
          ::dup2(saved, STDIN_FILENO);
          ::close(saved);
        } else {
          ::close(STDIN_FILENO);
        }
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
  // Run by RunStandInUntilKilled, `limits` unused: the stand-in writes,
  // then hangs until the launcher kills it at the run limit.
  bool untilKilled = false;
  int exitStatus = -1;
  int signal = 0;
  Matcher<const std::vector<std::string>&> writes = IsEmpty();
  // Checked where standard output is not the socket, whose writes show it.
  Matcher<const std::string&> output = ::testing::_;
  std::string errors{};
  Matcher<const std::string&> fault = IsEmpty();
};

void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.what; }

// Whether this process has a child, running or ended and not yet reaped.
bool HasAChild() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

class RunProgramCase : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(RunProgramCase, CollectsWhatTheProgramDidAndNamesTheFault) {
  const LaunchCase& c = GetParam();
  if (const std::string why = WhyItChecksNothing(c.runner); !why.empty()) {
    GTEST_SKIP() << why;
  }
  std::optional<Outcome> outcome;
  {
    const Undo undo = Change(c.runner);
    struct sigaction before {};
    ::sigaction(SIGCHLD, nullptr, &before);
    outcome = c.untilKilled ? RunStandInUntilKilled(c.launch) : RunStandIn(c.launch, c.limits);
    struct sigaction after {};
    ::sigaction(SIGCHLD, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "the launcher left SIGCHLD changed";
  }
  EXPECT_EQ(outcome->exitStatus, c.exitStatus);
  EXPECT_EQ(outcome->signal, c.signal);
  EXPECT_THAT(outcome->writes, c.writes);
  EXPECT_THAT(outcome->output, c.output);
  EXPECT_EQ(outcome->errors, c.errors);
  EXPECT_THAT(outcome->fault, c.fault);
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
        LaunchCase{.what = "a hang is killed at the run limit, what it wrote kept",
                   .launch = {.args = {"out:ab", "hang"}},
                   .untilKilled = true,
                   .signal = SIGKILL,
                   .writes = ElementsAre("ab"),
                   .fault = kDidNotFinish},
        LaunchCase{.what = "a read of standard input blocks, even with the runner on /dev/null",
                   .launch = {.args = {"out:ab", "read"}},
                   .runner = Runner::kStdinDevNull,
                   .untilKilled = true,
                   .signal = SIGKILL,
                   .writes = ElementsAre("ab"),
                   .fault = kDidNotFinish},
        LaunchCase{.what = "a runner without standard input",
                   .launch = {.args = {"out:ab", "err:oops", "exit:3"}},
                   .runner = Runner::kStdinClosed,
                   .exitStatus = 3,
                   .writes = ElementsAre("ab"),
                   .errors = "oops"},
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
                   .launch = {.args = {"out:ab", "close"}, .closeError = EIO},
                   .exitStatus = 125,
                   .writes = ElementsAre("ab"),
                   .errors = "stand_in: close: Input/output error\n"},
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
                   .fault = HasSubstr("made more than 100 writes to standard output and was "
                                      "killed; the first 100 are kept")},
        LaunchCase{.what = "output past the cap on bytes",
                   .launch = {.args = {"out:ab", "out-bytes:4095", "hang"}},
                   .signal = SIGKILL,
                   .writes = ElementsAre("ab"),
                   .fault = HasSubstr("wrote more than 4096 bytes to standard output")},
        LaunchCase{.what = "output on a pipe past the cap on bytes",
                   .launch = {.out = Stdout::kPipe, .args = {"out:ab", "out-bytes:4095", "hang"}},
                   .signal = SIGKILL,
                   .output = Eq("ab" + std::string(4094, 'x')),
                   .fault = HasSubstr("wrote more than 4096 bytes to standard output")},
        LaunchCase{.what = "endless writes into a file, ended by the file size limit at the cap",
                   .launch = {.out = Stdout::kFile, .args = {"out:ab", "flood"}},
                   .signal = SIGXFSZ,
                   .output = Eq("ab" + std::string(4094, 'x')),
                   .fault = Eq("the program wrote more than 4096 bytes to standard output; the "
                               "first 4096 are kept")},
        LaunchCase{.what = "a write longer than the socket takes whole",
                   .launch = {.args = {"out:ab", "out-bytes:70000", "hang"}},
                   .signal = SIGKILL,
                   .writes = ElementsAre("ab"),
                   .fault = HasSubstr("made a write of more than 65536 bytes")},
        LaunchCase{.what = "standard error past the cap on bytes",
                   .launch = {.args = {"err:ab", "err-bytes:5000", "hang"}},
                   .signal = SIGKILL,
                   .errors = "ab" + std::string(4094, 'x'),
                   .fault = HasSubstr("wrote more than 4096 bytes to standard error")},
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
                   // launcher's. These options replace the runner's, so they turn off the leak
                   // check too, which cannot run under a tracer such as strace.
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
        LaunchCase{.what = "SIGCHLD ignored in the runner",
                   .launch = {.args = {"out:ab", "exit:3"}},
                   .runner = Runner::kSigchldIgnored,
                   .exitStatus = 3,
                   .writes = ElementsAre("ab")},
        LaunchCase{.what = "limits past the longest poll waits, taken as it",
                   .launch = {.args = {"out:ab"}},
                   .limits = {.run = std::chrono::milliseconds::max(),
                              .kill = std::chrono::milliseconds::max(),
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

TEST(RunProgram, NamesExecveWhenTheProgramIsMissing) {
  EXPECT_THAT([] { RunProgram("/nonexistent/program", {}, kLimits); },
              ::testing::ThrowsMessage<std::system_error>(
                  HasSubstr("cannot start /nonexistent/program: execve: No such file")));
}

// "exit 3, signal 0, writes ab|c, fault: ..." for the tests below.
std::string Summary(const Outcome& outcome) {
  std::string writes;
  for (const std::string& write : outcome.writes) {
    writes += (writes.empty() ? "" : "|") + write;
  }
  return "exit " + std::to_string(outcome.exitStatus) + ", signal " +
         std::to_string(outcome.signal) + ", writes " + writes + ", fault: " + outcome.fault + "\n";
}

// Where pidfd_open(2) is refused (valgrind 3.19, some seccomp sandboxes),
// the launcher looks for the program's exit at short intervals.
// The refusal cannot be undone, so it is made in a child process.
TEST(RunProgram, WatchesForTheExitWithoutPidfdOpen) {
  EXPECT_EXIT(
      {
        if (FailSystemCall(SYS_pidfd_open, ENOSYS) != 0) {
          std::cerr << "cannot install the seccomp filter\n";
          std::_Exit(1);
        }
        std::cerr << Summary(RunStandIn({.args = {"out:ab", "exit:3"}}))
                  << Summary(RunStandInUntilKilled({.args = {"out:ab", "hang"}}));
        std::_Exit(HasAChild() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0),
      ::testing::ContainsRegex("exit 3, signal 0, writes ab, fault: \n"
                               "exit -1, signal 9, writes ab, fault: the program did not finish "
                               "within [0-9]+ m?s and was killed\n"));
}

// "returned: <summary>" of a run of the stand-in, or "threw: <what>" if the
// launcher threw.
std::string Attempt(const Launch& launch, const Limits& limits) {
  try {
    return "returned: " + Summary(RunStandIn(launch, limits));
  } catch (const std::exception& e) {
    return std::string("threw: ") + e.what() + "\n";
  }
}

// A call of the launcher's own that goes wrong mid-run, made so by a
// seccomp filter, which cannot be undone: each case runs in a child process.
struct LauncherFailureCase {
  const char* what;
  long call;  // the system call that goes wrong
  int error;  // the errno it fails with; 0 to return 0 and do nothing
  Matcher<const std::string&> said;
};

void PrintTo(const LauncherFailureCase& c, std::ostream* os) { *os << c.what; }

class LauncherFailure : public ::testing::TestWithParam<LauncherFailureCase> {};

// The stand-in hangs, so the run lasts until the launcher kills it. A
// program the launcher could not end is left to its death signal, which the
// child's exit sends.
TEST_P(LauncherFailure, ThrowsNamingWhatFailedAndEndsWhatItCan) {
  const LauncherFailureCase& c = GetParam();
  Limits limits = kShortRun;
  limits.kill = std::chrono::milliseconds(300);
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
        LauncherFailureCase{
            .what = "a read of standard output fails",
            .call = SYS_recvmsg,
            .error = EIO,
            .said = HasSubstr("threw: recvmsg: Input/output error\nthe program was reaped\n")},
        LauncherFailureCase{
            .what = "the kill is refused",
            .call = SYS_kill,
            .error = EPERM,
            .said = AllOf(HasSubstr("threw: cannot kill " STAND_IN " (pid "),
                          HasSubstr("): Operation not permitted\nthe program was left\n"))},
        LauncherFailureCase{
            .what = "the kill does not end the program",
            .call = SYS_kill,
            .error = 0,
            .said =
                AllOf(HasSubstr("threw: " STAND_IN " (pid "),
                      HasSubstr(") had not ended 300 ms after SIGKILL\nthe program was left\n"))}),
    CaseName{});

// A child process that plays the test: it runs the stand-in, which first
// writes its pid to a file, and reports what the run came to (`Attempt`).
// For what happens around a run, seen from outside it. Killed and reaped,
// if it has not ended, when destroyed.
class PlayedTest {
 public:
  PlayedTest(Launch launch, const Limits& limits)
      : pidFile_("run_program_test_pid_"), limits_(limits) {
    launch.env.push_back("STAND_IN_PID=" + pidFile_.Path());
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::system_category(), "pipe2");
    }
    report_ = UniqueFd(ends[0]);
    const UniqueFd reportEnd(ends[1]);
    pid_ = ::fork();
    if (pid_ < 0) {
      throw std::system_error(errno, std::system_category(), "fork");
    }
    if (pid_ == 0) {
      const std::string report = Attempt(launch, limits);
      static_cast<void>(::write(reportEnd.Get(), report.data(), report.size()));
      std::_Exit(0);
    }
  }
  PlayedTest(const PlayedTest&) = delete;
  PlayedTest& operator=(const PlayedTest&) = delete;
  ~PlayedTest() { Kill(); }

  // The stand-in's pid, once it has written it; 0 if it has not within the
  // run limit.
  [[nodiscard]] pid_t StandIn() const {
    const auto deadline = std::chrono::steady_clock::now() + limits_.run;
    while (pidFile_.Contents().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::atoi(pidFile_.Contents().c_str());
  }

  // Kills the played test, as its runner may, and reaps it.
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

  // Waits for the played test to end, and returns what it reported.
  std::string Report() {
    std::string report;
    std::array<char, 512> buffer{};
    for (ssize_t size = 0; (size = ::read(report_.Get(), buffer.data(), buffer.size())) > 0;) {
      report.append(buffer.data(), static_cast<std::size_t>(size));
    }
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return report;
  }

 private:
  TempFile pidFile_;
  Limits limits_;
  UniqueFd report_;
  pid_t pid_ = 0;
};

// Should the test die while the program hangs, killed by its runner's
// timeout say, the program dies with it, long before its run limit. The
// stand-in's end is seen without a pidfd, so that this holds where
// pidfd_open(2) is refused: the stand-in inherits the write end of a pipe,
// as it would any descriptor of the runner's that is not close-on-exec, and
// the read end reports the pipe's end (POLLHUP) once the played test and the
// stand-in, the only holders of the write end, have exited.
TEST(RunProgram, AHangingProgramDiesWithTheTest) {
  if (::access("/proc/self/fd", F_OK) != 0) {
    GTEST_SKIP() << "cannot see which descriptors the stand-in holds: /proc/self/fd: "
                 << std::strerror(errno);
  }
  std::array<int, 2> ends{};
  ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0) << "pipe2: " << std::strerror(errno);
  const UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  // The write end, not close-on-exec, and above 2, so that the launcher's
  // dup2 onto the program's standard streams leaves it open whatever
  // descriptors the runner closed.
  UniqueFd inherited(::fcntl(writeEnd.Get(), F_DUPFD, STDERR_FILENO + 1));
  ASSERT_GE(inherited.Get(), 0) << "fcntl F_DUPFD: " << std::strerror(errno);
  writeEnd.Reset();
  const int held = inherited.Get();
  PlayedTest test({.args = {"hang"}}, kLimits);
  inherited.Reset();  // the played test holds it now, and passes it on to the stand-in
  const pid_t standIn = test.StandIn();
  ASSERT_GT(standIn, 0) << "the stand-in wrote no pid within " << kLimits.run.count() << " ms";
  // Without the write end, the stand-in's end would not be seen: the pipe
  // would end with the played test.
  struct stat pipeFile {};
  struct stat standInsFile {};
  ASSERT_EQ(::fstat(readEnd.Get(), &pipeFile), 0) << "fstat: " << std::strerror(errno);
  const std::string standInsFd = "/proc/" + std::to_string(standIn) + "/fd/" + std::to_string(held);
  if (::stat(standInsFd.c_str(), &standInsFile) != 0 || standInsFile.st_dev != pipeFile.st_dev ||
      standInsFile.st_ino != pipeFile.st_ino) {
    ::kill(standIn, SIGKILL);  // not yet reaped: its parent, the played test, still runs
    FAIL() << "the stand-in does not hold the pipe's write end as its descriptor " << held
           << ", so its end cannot be seen";
  }
  test.Kill();
  pollfd exit{readEnd.Get(), POLLIN, 0};
  const bool ended = ::poll(&exit, 1, static_cast<int>(kLimits.kill.count())) == 1;
  if (!ended) {
    ::kill(standIn, SIGKILL);
  }
  EXPECT_TRUE(ended) << "the stand-in still ran " << kLimits.kill.count()
                     << " ms after the test died";
}

// A tracer of the program, as strace -f is, is told of its exit first, and
// until it has waited for it, the launcher cannot reap it. Here this test
// traces the stand-in, kills it, and lets it go a second later. Nothing here
// races the launcher's limits: the stand-in hangs until this test kills it,
// and the launcher waits for its tracer far longer than that second.
TEST(RunProgram, ReapsAProgramOnceItsTracerLetsItGo) {
  Limits limits = kLimits;
  limits.kill = std::chrono::seconds(30);
  PlayedTest test({.args = {"hang"}}, limits);
  const pid_t standIn = test.StandIn();
  ASSERT_GT(standIn, 0) << "the stand-in wrote no pid within " << limits.run.count() << " ms";
  if (::ptrace(PTRACE_SEIZE, standIn, nullptr, nullptr) != 0) {
    const int error = errno;
    if (error == EPERM) {
      GTEST_SKIP() << "tracing the stand-in is refused (EPERM): it has a tracer already "
                      "(strace -f, say), or the system forbids tracing it";
    }
    FAIL() << "cannot trace the stand-in: ptrace PTRACE_SEIZE: " << std::strerror(error);
  }
  ASSERT_EQ(::kill(standIn, SIGKILL), 0) << "kill: " << std::strerror(errno);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Lets it go by waiting for it, as its tracer: SIGKILL ends it, traced or not.
  int status = 0;
  ASSERT_EQ(::waitpid(standIn, &status, __WALL), standIn) << "waitpid: " << std::strerror(errno);
  EXPECT_EQ(test.Report(), "returned: exit -1, signal 9, writes , fault: \n");
}

}  // namespace
}  // namespace test_support
