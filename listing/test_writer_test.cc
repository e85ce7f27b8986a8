#include "listing/test_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <system_error>

#include "tests/support/case_name.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/stdout_capture.h"

namespace listing {
namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(TestWriter, NoBytesWritesNothing) {
  const auto [result, writes] = test_support::WritesTo([] { return testWriter{}.Write(""); });
  EXPECT_EQ(result.count, 0U);
  EXPECT_EQ(result.error, std::error_code{});
  EXPECT_THAT(writes, IsEmpty());
}

TEST(TestWriter, EchoesEveryByteUnchangedInAWriteOfItsOwn) {
  // ASCII, a NUL, a Latin-1 byte, a line feed, and "é" in UTF-8.
  const auto [result, writes] =
      test_support::WritesTo([] { return testWriter{}.Write("a\0\xE9\n\xC3\xA9"s); });
  EXPECT_EQ(result.count, 6U);
  EXPECT_EQ(result.error, std::error_code{});
  EXPECT_THAT(writes, ElementsAre("a", "\0"s, "\xE9", "\n", "\xC3", "\xA9"));
}

struct FailureCase {
  const char* what;
  test_support::Failure failure;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

class TestWriterFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TestWriterFailure, StopsAtTheFirstFailedWrite) {
  // A file that may not grow past 2 bytes: the third byte's write fails. Had
  // the failure come once, a retry, or the fourth byte's write, would go
  // through and show in the file.
  const auto [result, written] =
      test_support::BytesTo(2, GetParam().failure, [] { return testWriter{}.Write("abcd"); });
  EXPECT_EQ(result.count, 2U);
  EXPECT_EQ(result.error, std::error_code(EFBIG, std::system_category()));
  EXPECT_EQ(written, "ab");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TestWriterFailure,
    ::testing::Values(FailureCase{"the failure lasts", test_support::Failure::kLasts},
                      FailureCase{"the failure comes once, later writes would go through",
                                  test_support::Failure::kOnce}),
    test_support::CaseName{});

}  // namespace
}  // namespace listing
