#include "tests/support/file_size_limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/temp_file.h"

namespace test_support {
namespace {

using test_support::PrintTo;

using ::testing::ElementsAreArray;

// What one write(2) of `bytes` to `fd` returned: the count, or its error's
// message.
std::string Attempt(int fd, std::string_view bytes) {
  const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  return written < 0 ? std::strerror(errno) : std::to_string(written);
}

// SIGXFSZ as this thread sees it: whether it is blocked, and its handler.
struct SignalState {
  bool blocked = false;
  void (*handler)(int) = nullptr;
  bool operator==(const SignalState&) const = default;
};

void PrintTo(const SignalState& s, std::ostream* os) {
  *os << (s.blocked ? "blocked" : "not blocked") << ", handler "
      << reinterpret_cast<const void*>(s.handler);
}

SignalState SigxfszNow() {
  SignalState state;
  sigset_t mask;
  struct sigaction action{};
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0 ||
      ::sigaction(SIGXFSZ, nullptr, &action) != 0) {
    throw std::system_error(errno, std::system_category(), "reading SIGXFSZ's state");
  }
  state.blocked = sigismember(&mask, SIGXFSZ) == 1;
  state.handler = action.sa_handler;
  return state;
}

// Blocks SIGXFSZ and gives it a handler that does nothing, as a test runner
// may leave it, until destroyed.
class RunnerLikeSigxfsz {
 public:
  RunnerLikeSigxfsz() {
    sigset_t signal;
    sigemptyset(&signal);
    sigaddset(&signal, SIGXFSZ);
    struct sigaction runners{};
    runners.sa_handler = [](int /*signal*/) {};
    sigemptyset(&runners.sa_mask);
    if (::pthread_sigmask(SIG_BLOCK, &signal, &savedMask_) != 0 ||
        ::sigaction(SIGXFSZ, &runners, &savedAction_) != 0) {
      throw std::system_error(errno, std::system_category(), "setting SIGXFSZ up as a runner");
    }
  }
  RunnerLikeSigxfsz(const RunnerLikeSigxfsz&) = delete;
  RunnerLikeSigxfsz& operator=(const RunnerLikeSigxfsz&) = delete;
  // Unblocks first, so that a SIGXFSZ left pending goes to the handler that
  // does nothing, not to the runner's action, which may be the default's.
  ~RunnerLikeSigxfsz() {
    ::pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
    ::sigaction(SIGXFSZ, &savedAction_, nullptr);
  }

 private:
  sigset_t savedMask_{};
  struct sigaction savedAction_{};
};

struct LimitCase {
  const char* what;
  Failure failure;
  std::vector<std::string> attempts;  // what each of three writes returned
  std::string written;                // what reached the file
};

class FileSizeLimitTest : public ::testing::TestWithParam<LimitCase> {};

// The limit works, and is undone, whatever the runner did with SIGXFSZ: a
// limit whose failure should come once would last, were the signal left
// blocked or its handler unset.
TEST_P(FileSizeLimitTest, FailsTheWritePastTheLimitAsSaidThenRestoresIt) {
  const LimitCase& c = GetParam();
  const TempFile file("file_size_limit_");
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const RunnerLikeSigxfsz runner;
  const SignalState runners = SigxfszNow();
  std::vector<std::string> attempts;
  {
    const FileSizeLimit limit(1, c.failure);
    // What fits, then a write past the limit, then one more.
    for (const std::string_view bytes : {"ab", "b", "c"}) {
      attempts.push_back(Attempt(file.Fd(), bytes));
    }
  }
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &after), 0);
  EXPECT_THAT(attempts, ElementsAreArray(c.attempts));
  EXPECT_EQ(file.Contents(), c.written);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur) << "the limit was not restored";
  EXPECT_EQ(SigxfszNow(), runners) << "SIGXFSZ was not restored";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileSizeLimitTest,
    ::testing::Values(
        LimitCase{
            "the failure lasts", Failure::kLasts, {"1", "File too large", "File too large"}, "a"},
        LimitCase{"the failure comes once", Failure::kOnce, {"1", "File too large", "1"}, "ac"}),
    CaseName{});

// A failure that comes once needs room above the limit for the writes after
// it; without any, it would last. The hard limit cannot be raised again
// without privileges, so the case runs in a child process.
TEST(FileSizeLimit, OnceWithoutRoomUnderTheHardLimitThrows) {
  EXPECT_EXIT(
      {
        // A hard limit of 4096 bytes at most, which leaves room for the
        // death test's messages: they go to a file.
        rlimit hard{};
        if (::getrlimit(RLIMIT_FSIZE, &hard) != 0) {
          std::_Exit(2);
        }
        hard.rlim_max = std::min<rlim_t>(hard.rlim_max, 4096);
        hard.rlim_cur = hard.rlim_max;
        if (::setrlimit(RLIMIT_FSIZE, &hard) != 0) {
          std::cerr << "cannot set the file-size limit to " << hard.rlim_max << " bytes\n";
          std::_Exit(2);
        }
        try {
          const FileSizeLimit limit(hard.rlim_max, Failure::kOnce);
        } catch (const std::invalid_argument& error) {
          std::cerr << error.what() << '\n';
          std::_Exit(0);
        }
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(0),
      "the hard file-size limit, [0-9]+, leaves no room above [0-9]+");
}

}  // namespace
}  // namespace test_support
