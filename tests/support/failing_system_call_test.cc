#include "tests/support/failing_system_call.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <ostream>

#include "tests/support/case_name.h"

namespace test_support {
namespace {

using test_support::PrintTo;

struct ArgumentCase {
  const char* what;
  std::uint64_t filtered;  // the offset whose lseek the filter fails
  std::uint64_t offset;    // the offset sought
  bool fails;
};

class FailSystemCallArgument : public ::testing::TestWithParam<ArgumentCase> {};

// lseek's offset is a 64-bit argument, and an lseek on /dev/null succeeds
// at any offset, so only the filter can make it fail. The filter cannot be
// removed: each case runs in a child process.
TEST_P(FailSystemCallArgument, FailsOnlyTheCallsWhoseArgumentHasAllItsBits) {
  const ArgumentCase& c = GetParam();
  EXPECT_EXIT(
      {
        const int fd = ::open("/dev/null", O_RDONLY);
        if (fd < 0 || FailSystemCall(__NR_lseek, EDOM, {{1, c.filtered}}) != 0) {
          std::cerr << "cannot open /dev/null or install the seccomp filter\n";
          std::_Exit(2);
        }
        const bool failed =
            ::syscall(SYS_lseek, fd, static_cast<long>(c.offset), SEEK_SET) < 0 && errno == EDOM;
        std::_Exit(failed ? 1 : 0);
      },
      ::testing::ExitedWithCode(c.fails ? 1 : 0), "");
}

constexpr std::uint64_t kHigh = std::uint64_t{1} << 32;

INSTANTIATE_TEST_SUITE_P(
    Cases, FailSystemCallArgument,
    ::testing::Values(ArgumentCase{"the same value", kHigh + 7, kHigh + 7, true},
                      ArgumentCase{"only the high half differs", 7, kHigh + 7, false},
                      ArgumentCase{"only the low half differs", kHigh + 7, kHigh + 8, false}),
    CaseName{});

}  // namespace
}  // namespace test_support
