#include "app/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/stdout_capture.h"

namespace app {
namespace {

using test_support::PrintTo;

using namespace std::string_literals;

struct LineCase {
  const char* what;
  std::string line;
};

class WriteLineTest : public ::testing::TestWithParam<LineCase> {};

// The writes' sizes are compared, then the bytes only as equal or not, so
// that a failure on a long line prints briefly.
TEST_P(WriteLineTest, OffersTheLineAndALineFeedWholeToOneWrite) {
  const std::string& line = GetParam().line;
  const auto [error, writes] = test_support::WritesTo([&line] { return WriteLine(line); });
  EXPECT_EQ(error, std::error_code{});
  std::vector<std::size_t> sizes;
  std::string written;
  for (const std::string& write : writes) {
    sizes.push_back(write.size());
    written += write;
  }
  EXPECT_THAT(sizes, ::testing::ElementsAre(line.size() + 1));
  EXPECT_TRUE(written == line + '\n') << "the bytes written are not the line and a line feed";
}

// A cap on the bytes offered to one write, such as a buffer's size, splits
// any write larger than the cap: the long line's is of tens of kilobytes.
INSTANTIATE_TEST_SUITE_P(Cases, WriteLineTest,
                         ::testing::Values(LineCase{"a short line with a NUL", "a\0b"s},
                                           LineCase{"a long line", std::string(40'000, 'x')}),
                         test_support::CaseName{});

struct WriteLineCase {
  const char* what;
  rlim_t limit;  // the size standard output's file may not grow past
  test_support::Failure failure;
  std::string written;  // what reaches the file
};

class WriteLineFailure : public ::testing::TestWithParam<WriteLineCase> {};

TEST_P(WriteLineFailure, StopsAtTheFirstFailedWriteAndReturnsItsError) {
  const WriteLineCase& c = GetParam();
  const auto [error, written] =
      test_support::BytesTo(c.limit, c.failure, [] { return WriteLine("abcd"); });
  EXPECT_EQ(error, std::error_code(EFBIG, std::system_category()));
  EXPECT_EQ(written, c.written);
}

// Where the failure comes once, the writes after it would go through: a line
// written again after it would show in the file.
INSTANTIATE_TEST_SUITE_P(Cases, WriteLineFailure,
                         ::testing::Values(WriteLineCase{"its one write fails once", 0,
                                                         test_support::Failure::kOnce, ""},
                                           WriteLineCase{"cut short, the rest fails once", 2,
                                                         test_support::Failure::kOnce, "ab"},
                                           WriteLineCase{"cut short, the rest fails for good", 2,
                                                         test_support::Failure::kLasts, "ab"}),
                         test_support::CaseName{});

}  // namespace
}  // namespace app
