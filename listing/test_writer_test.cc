#include "listing/test_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/stdout_capture.h"

namespace listing {
namespace {

using test_support::PrintTo;

using namespace std::string_literals;

struct EchoCase {
  const char* what;
  std::string bytes;
  std::vector<std::string> writes;  // what reaches standard output, write by write
};

class TestWriterEcho : public ::testing::TestWithParam<EchoCase> {};

TEST_P(TestWriterEcho, EchoesEveryByteUnchangedInAWriteOfItsOwn) {
  const EchoCase& c = GetParam();
  const auto [result, writes] =
      test_support::WritesTo([&c] { return testWriter{}.Write(c.bytes); });
  EXPECT_EQ(result.count, c.bytes.size());
  EXPECT_EQ(result.error, std::error_code{});
  EXPECT_EQ(writes, c.writes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TestWriterEcho,
    ::testing::Values(EchoCase{"no bytes write nothing", "", {}},
                      // ASCII, a NUL, a Latin-1 byte, a line feed, and "é" in UTF-8.
                      EchoCase{"each byte as it is",
                               "a\0\xE9\n\xC3\xA9"s,
                               {"a", "\0"s, "\xE9", "\n", "\xC3", "\xA9"}}),
    test_support::CaseName{});

struct FailureCase {
  const char* what;
  test_support::Failure failure;
  WriteResult later;    // what a later Write of "ef" by the same writer returns
  std::string written;  // what reaches the file
};

class TestWriterFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TestWriterFailure, StopsAtTheFirstFailedWriteAndTriesAgainOnTheNextCall) {
  // A file that may not grow past 2 bytes: the third byte's write fails. Had
  // the failure come once, a retry, or the fourth byte's write, would go
  // through and show in the file; the writer's next Write goes through then.
  const FailureCase& c = GetParam();
  const auto [results, written] = test_support::BytesTo(2, c.failure, [] {
    testWriter writer;
    const WriteResult first = writer.Write("abcd");
    return std::pair{first, writer.Write("ef")};
  });
  const auto& [first, later] = results;
  EXPECT_EQ(first.count, 2U);
  EXPECT_EQ(first.error, std::error_code(EFBIG, std::system_category()));
  EXPECT_EQ(later.count, c.later.count);
  EXPECT_EQ(later.error, c.later.error);
  EXPECT_EQ(written, c.written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TestWriterFailure,
    ::testing::Values(FailureCase{"the failure lasts",
                                  test_support::Failure::kLasts,
                                  {0, std::error_code(EFBIG, std::system_category())},
                                  "ab"},
                      FailureCase{"the failure comes once, later writes would go through",
                                  test_support::Failure::kOnce,
                                  {2, {}},
                                  "abef"}),
    test_support::CaseName{});

}  // namespace
}  // namespace listing
