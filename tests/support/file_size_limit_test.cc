#include "tests/support/file_size_limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/case_name.h"
#include "tests/support/temp_file.h"

namespace test_support {
namespace {

using ::testing::ElementsAreArray;

// What one write(2) of `bytes` to `fd` returned: the count, or the name of
// its error.
std::string Attempt(int fd, std::string_view bytes) {
  const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  return written < 0 ? std::strerror(errno) : std::to_string(written);
}

struct LimitCase {
  const char* what;
  Failure failure;
  std::vector<std::string> attempts;  // what each of three writes returned
  std::string written;                // what reached the file
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.what; }

class FileSizeLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(FileSizeLimitTest, FailsTheWritePastTheLimitAsSaidThenRestoresIt) {
  const LimitCase& c = GetParam();
  const TempFile file("file_size_limit_");
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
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
  EXPECT_EQ(Attempt(file.Fd(), "d"), "1") << "a write after the limit is gone";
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
        // Room enough for the death test's messages, which go to a file.
        rlimit hard{};
        hard.rlim_cur = 4096;
        hard.rlim_max = 4096;
        if (::setrlimit(RLIMIT_FSIZE, &hard) != 0) {
          std::cerr << "cannot lower the hard file-size limit\n";
          std::_Exit(2);
        }
        try {
          const FileSizeLimit limit(4096, Failure::kOnce);
        } catch (const std::invalid_argument& error) {
          std::cerr << error.what() << '\n';
          std::_Exit(0);
        }
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(0), "the hard file-size limit, 4096, leaves no room above 4096");
}

}  // namespace
}  // namespace test_support
