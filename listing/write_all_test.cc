#include "listing/write_all.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace listing {
namespace {

using ::testing::ElementsAreArray;

// One scripted write(2) or close(2): what it returns, and the errno it leaves
// when it returns -1.
struct Step {
  ssize_t result;
  int error = 0;
};

// The error code for errno value `error`; empty for 0.
std::error_code ErrorCode(int error) {
  return error == 0 ? std::error_code{} : std::error_code(error, std::system_category());
}

struct WriteAllCase {
  const char* what;
  std::string bytes;
  std::vector<Step> script;
  std::vector<std::string> offered;  // the bytes offered to each write, in order
  int error;                         // what WriteAll returns; 0 for success
};

void PrintTo(const WriteAllCase& c, std::ostream* os) { *os << c.what; }

class WriteAllTest : public ::testing::TestWithParam<WriteAllCase> {};

TEST_P(WriteAllTest, WritesEveryByteOnceOrReportsWhyNot) {
  const WriteAllCase& c = GetParam();
  std::vector<std::string> offered;
  auto scripted = [&](const char* data, std::size_t size) -> ssize_t {
    offered.emplace_back(data, size);
    if (offered.size() > c.script.size()) {
      ADD_FAILURE() << "write called more often than scripted";
      errno = EBADF;
      return -1;
    }
    const Step& step = c.script[offered.size() - 1];
    errno = step.error;
    return step.result;
  };
  EXPECT_EQ(write_all_internal::WriteAllWith(scripted, c.bytes), ErrorCode(c.error));
  EXPECT_THAT(offered, ElementsAreArray(c.offered));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteAllTest,
    ::testing::Values(
        WriteAllCase{"nothing to write makes no call", "", {}, {}, 0},
        WriteAllCase{"whole in one write", "league", {{6}}, {"league"}, 0},
        WriteAllCase{"retries after EINTR", "league", {{-1, EINTR}, {6}}, {"league", "league"}, 0},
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

struct CloseCase {
  const char* what;
  Step step;  // what the one close(2) returns
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.what; }

class CloseTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseTest, ClosesOnceAndReturnsWhatCloseReports) {
  const CloseCase& c = GetParam();
  int calls = 0;
  // After the first call the descriptor is gone, as it is on Linux whatever
  // close returned.
  auto scripted = [&]() -> int {
    ++calls;
    errno = calls == 1 ? c.step.error : EBADF;
    return calls == 1 ? static_cast<int>(c.step.result) : -1;
  };
  EXPECT_EQ(write_all_internal::CloseWith(scripted), ErrorCode(c.step.error));
  EXPECT_EQ(calls, 1) << "close must be called exactly once, even after EINTR";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CloseTest,
    ::testing::Values(CloseCase{"success", {0}}, CloseCase{"EIO is reported", {-1, EIO}},
                      CloseCase{"EINTR is reported, not retried", {-1, EINTR}}),
    test_support::CaseName{});

}  // namespace
}  // namespace listing
