#include "tests/support/run_program.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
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

namespace test_support {
namespace {

using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::SizeIs;

// Short limits, so that a run the launcher must kill ends quickly. The
// stand-in ends in milliseconds, even under the sanitizers.
const Limits kLimits{.run = std::chrono::seconds(1),
                     .grace = std::chrono::milliseconds(250),
                     .maxBytes = 4096,
                     .maxWrites = 100};

// Runs the stand-in, which does `launch.args` in order (see stand_in.cc).
Outcome RunStandIn(const Launch& launch) { return RunProgram(STAND_IN, launch, kLimits); }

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
  kSignalsBlocked,    // SIGPIPE and SIGXFSZ blocked
  kSigchldIgnored,    // SIGCHLD set to SIG_IGN
  kStdinDevNull,      // standard input on /dev/null: a read returns at once
  kStdinClosed,       // no standard input: the launcher's first descriptor is 0
  kSanitizerOptions,  // ASAN_OPTIONS, UBSAN_OPTIONS and LSAN_OPTIONS set
};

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
  }
  return Undo([] {});
}

struct LaunchCase {
  const char* what;
  Launch launch;  // its args are the stand-in's actions
  Runner runner = Runner::kPlain;
  int exitStatus = -1;
  int signal = 0;
  Matcher<const std::vector<std::string>&> writes = IsEmpty();
  std::string errors{};
  Matcher<const std::string&> fault = IsEmpty();
};

void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.what; }

class RunProgramCase : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(RunProgramCase, CollectsWhatTheProgramDidAndNamesTheFault) {
  const LaunchCase& c = GetParam();
  std::optional<Outcome> outcome;
  {
    const Undo undo = Change(c.runner);
    outcome = RunStandIn(c.launch);
  }
  EXPECT_EQ(outcome->exitStatus, c.exitStatus);
  EXPECT_EQ(outcome->signal, c.signal);
  EXPECT_THAT(outcome->writes, c.writes);
  EXPECT_EQ(outcome->errors, c.errors);
  EXPECT_THAT(outcome->fault, c.fault);
}

const Matcher<const std::string&> kDidNotFinish =
    HasSubstr("the program did not finish within 1 s and was killed");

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
                   .signal = SIGKILL,
                   .writes = ElementsAre("ab"),
                   .fault = kDidNotFinish},
        LaunchCase{.what = "a read of standard input blocks, even with the runner on /dev/null",
                   .launch = {.args = {"out:ab", "read"}},
                   .runner = Runner::kStdinDevNull,
                   .signal = SIGKILL,
                   .writes = ElementsAre("ab"),
                   .fault = kDidNotFinish},
        LaunchCase{.what = "a runner without standard input",
                   .launch = {.args = {"out:ab", "err:oops", "exit:3"}},
                   .runner = Runner::kStdinClosed,
                   .exitStatus = 3,
                   .writes = ElementsAre("ab"),
                   .errors = "oops"},
        LaunchCase{.what = "endless writes, killed at the cap on writes",
                   .launch = {.args = {"flood"}},
                   .signal = SIGKILL,
                   .writes = AllOf(SizeIs(kLimits.maxWrites), Each("x")),
                   .fault = HasSubstr("made more than 100 writes to standard output")},
        LaunchCase{.what = "output past the cap on bytes",
                   .launch = {.args = {"out:ab", "out-bytes:4095", "hang"}},
                   .signal = SIGKILL,
                   .writes = ElementsAre("ab"),
                   .fault = HasSubstr("wrote more than 4096 bytes to standard output")},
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
                   .launch = {.out = Stdout::kLimitedFile, .args = {"out:x"}, .fileLimit = 0},
                   .runner = Runner::kSignalsBlocked,
                   .signal = SIGXFSZ},
        LaunchCase{.what = "SIGCHLD ignored in the runner",
                   .launch = {.args = {"out:ab", "exit:3"}},
                   .runner = Runner::kSigchldIgnored,
                   .exitStatus = 3,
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

// Whether the process `pid` is still running: neither gone nor a zombie.
bool IsRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  // "<pid> (<name>) <state> ...": the name may hold spaces and parentheses.
  const std::size_t state = line.rfind(") ") + 2;
  return line.at(state) != 'Z' && line.at(state) != 'X';
}

TEST(RunProgram, KillsWhatHoldsTheOutputOpenAfterTheProgramExits) {
  const Outcome outcome = RunStandIn({.args = {"out:ab", "hold", "exit:0"}});
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_THAT(outcome.writes, ElementsAre("ab"));
  EXPECT_THAT(outcome.fault, HasSubstr("the program exited, but its standard output and "
                                       "standard error stayed open 250 ms after"));
  // The holder wrote its pid. Killed, it has closed its descriptors, but may
  // need a moment more to end.
  const pid_t holder = std::atoi(outcome.errors.c_str());
  ASSERT_GT(holder, 0) << "standard error: " << outcome.errors;
  for (int tries = 0; tries < 100 && IsRunning(holder); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(IsRunning(holder)) << "the process that held the output, " << holder;
}

TEST(RunProgram, NamesExecveWhenTheProgramIsMissing) {
  EXPECT_THAT([] { RunProgram("/nonexistent/program", {}, kLimits); },
              ::testing::ThrowsMessage<std::system_error>(
                  HasSubstr("cannot start /nonexistent/program: execve: No such file")));
}

// "exit 3, signal 0, writes 1, fault: ..." for the death test below.
std::string Summary(const Outcome& outcome) {
  return "exit " + std::to_string(outcome.exitStatus) + ", signal " +
         std::to_string(outcome.signal) + ", writes " + std::to_string(outcome.writes.size()) +
         ", fault: " + outcome.fault + "\n";
}

// Where pidfd_open(2) is refused (Linux before 5.3, valgrind 3.19, some
// sandboxes), the launcher looks for the program's end at short intervals.
// The refusal cannot be undone, so it is made in a child process.
TEST(RunProgram, WatchesForTheEndWithoutPidfdOpen) {
  EXPECT_EXIT(
      {
        if (FailSystemCall(SYS_pidfd_open, ENOSYS) != 0) {
          std::cerr << "cannot install the seccomp filter\n";
          std::_Exit(1);
        }
        std::cerr << Summary(RunStandIn({.args = {"out:ab", "exit:3"}}))
                  << Summary(RunStandIn({.args = {"out:ab", "hang"}}))
                  << Summary(RunStandIn({.args = {"hold", "exit:0"}}));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      AllOf(HasSubstr("exit 3, signal 0, writes 1, fault: \n"),
            HasSubstr("exit -1, signal 9, writes 1, fault: the program did not finish"),
            HasSubstr("exit 0, signal 0, writes 0, fault: the program exited, but")));
}

}  // namespace
}  // namespace test_support
