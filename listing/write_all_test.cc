#include "listing/write_all.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/call_budget.h"
#include "tests/support/case_name.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/unique_fd.h"

namespace listing {
namespace {

using test_support::PrintTo;

using ::testing::ElementsAre;

// One scripted write(2) or close(2): what it returns, and the errno it leaves:
// the call's error when it returns -1, or one left set by an earlier call.
struct Step {
  ssize_t result;
  int error = 0;
};

// The error code for errno value `error`; empty for 0.
std::error_code ErrorCode(int error) {
  return error == 0 ? std::error_code{} : std::error_code(error, std::system_category());
}

// A script of `interruptions` writes that fail with EINTR, then one that
// takes all `size` bytes.
std::vector<Step> InterruptedThenWhole(std::size_t interruptions, ssize_t size) {
  std::vector<Step> script(interruptions, Step{-1, EINTR});
  script.push_back({size});
  return script;
}

struct WriteAllCase {
  const char* what;
  std::string bytes;
  std::vector<Step> script;
  std::vector<std::string> offered;  // the bytes offered to each write, in order
  int error;                         // what WriteAll returns; 0 for success
};

class WriteAllTest : public ::testing::TestWithParam<WriteAllCase> {};

TEST_P(WriteAllTest, WritesEveryByteOnceOrReportsWhyNot) {
  const WriteAllCase& c = GetParam();
  std::vector<std::string> offered;
  // A write past the script is recorded, so that the case shows it, and
  // then throws.
  test_support::CallBudget budget("write", c.script.size());
  auto scripted = [&](const char* data, std::size_t size) -> ssize_t {
    offered.emplace_back(data, size);
    budget.Spend();
    const Step& step = c.script[offered.size() - 1];
    errno = step.error;
    return step.result;
  };
  std::error_code error;
  EXPECT_NO_THROW(error = write_all_internal::WriteAllWith(scripted, c.bytes));
  EXPECT_EQ(error, ErrorCode(c.error));
  EXPECT_EQ(offered, c.offered) << offered.size() << " writes offered, " << c.offered.size()
                                << " expected";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteAllTest,
    ::testing::Values(
        WriteAllCase{"nothing to write makes no call", "", {}, {}, 0},
        WriteAllCase{"whole in one write", "league", {{6}}, {"league"}, 0},
        WriteAllCase{"retries after EINTR", "league", {{-1, EINTR}, {6}}, {"league", "league"}, 0},
        // A signal that comes again and again, such as a timer's: no bound
        // on the retries is short of this.
        WriteAllCase{"EINTR a thousand times in a row, retried each time", "league",
                     InterruptedThenWhole(1000, 6), std::vector<std::string>(1001, "league"), 0},
        WriteAllCase{"finishes a short write", "league", {{2}, {4}}, {"league", "ague"}, 0},
        WriteAllCase{"short writes and EINTR in turn",
                     "league",
                     {{1}, {-1, EINTR}, {2}, {3}},
                     {"league", "eague", "eague", "gue"},
                     0},
        WriteAllCase{"stops at the first error", "league", {{-1, EIO}}, {"league"}, EIO},
        // A non-blocking descriptor that is full: a retry could spin for as
        // long as its reader does not read, though this one would succeed.
        WriteAllCase{
            "EAGAIN is returned, not retried", "league", {{-1, EAGAIN}, {6}}, {"league"}, EAGAIN},
        WriteAllCase{
            "error after a short write", "league", {{3}, {-1, EFBIG}}, {"league", "gue"}, EFBIG},
        WriteAllCase{"no progress fails with ENOSPC", "league", {{0}}, {"league"}, ENOSPC},
        WriteAllCase{"no progress after a short write fails with ENOSPC",
                     "league",
                     {{4}, {0}},
                     {"league", "ue"},
                     ENOSPC},
        WriteAllCase{"more than offered fails with EIO", "league", {{7}}, {"league"}, EIO}),
    test_support::CaseName{});

// A cap on the bytes offered to one write, such as a buffer's size, splits
// any write larger than the cap: this one is of a megabyte.
TEST(WriteAll, OffersAMegabyteWholeToOneWrite) {
  const std::string bytes(std::size_t{1} << 20, 'x');
  std::vector<std::size_t> offered;  // the sizes offered to each write
  test_support::CallBudget budget("write", 1);
  auto takesAll = [&](const char* /*data*/, std::size_t size) {
    offered.push_back(size);
    budget.Spend();
    return static_cast<ssize_t>(size);
  };
  std::error_code error;
  EXPECT_NO_THROW(error = write_all_internal::WriteAllWith(takesAll, bytes));
  EXPECT_EQ(error, std::error_code{});
  EXPECT_THAT(offered, ElementsAre(bytes.size()));
}

struct CloseCase {
  const char* what;
  Step step;  // what the one close(2) returns, and the errno it leaves
  int error;  // what Close returns; 0 for success
};

class CloseTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseTest, ClosesOnceAndReturnsWhatCloseReports) {
  const CloseCase& c = GetParam();
  // A second call throws: close must be called exactly once, even after
  // EINTR.
  test_support::CallBudget calls("close", 1);
  auto scripted = [&]() -> int {
    calls.Spend();
    errno = c.step.error;
    return static_cast<int>(c.step.result);
  };
  std::error_code error;
  EXPECT_NO_THROW(error = write_all_internal::CloseWith(scripted));
  EXPECT_EQ(error, ErrorCode(c.error));
  EXPECT_EQ(calls.Spent(), 1U) << "the calls of close";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseTest,
    ::testing::Values(CloseCase{"success", {0}, 0}, CloseCase{"EIO is reported", {-1, EIO}, EIO},
                      CloseCase{"EINTR is reported, not retried", {-1, EINTR}, EINTR},
                      // A success leaves errno as it was, such as EINTR from a write that
                      // was then retried: only close's result tells.
                      CloseCase{"success with errno left set by an earlier call", {0, EINTR}, 0}),
    test_support::CaseName{});

TEST(Close, ClosesTheDescriptorItIsGivenAndNoOther) {
  // Standard output is on a descriptor of this test's own while Close runs,
  // so that a Close that closed standard output would close only that.
  const test_support::UniqueFd stdoutStandIn(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(stdoutStandIn.Get(), 0) << "open /dev/null: " << std::strerror(errno);
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "open /dev/null: " << std::strerror(errno);
  std::error_code error;
  bool fdOpen = false;
  bool stdoutOpen = false;
  {
    const test_support::StdoutRedirect redirect(stdoutStandIn.Get());
    error = Close(fd);
    fdOpen = ::fcntl(fd, F_GETFD) != -1;
    stdoutOpen = ::fcntl(STDOUT_FILENO, F_GETFD) != -1;
  }
  if (fdOpen) {
    ::close(fd);
  }
  EXPECT_EQ(error, std::error_code{});
  EXPECT_FALSE(fdOpen) << "descriptor " << fd << " is still open";
  EXPECT_TRUE(stdoutOpen) << "standard output was closed";
}

}  // namespace
}  // namespace listing
