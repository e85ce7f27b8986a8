#include "listing/test_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/file_size_limit.h"
#include "tests/support/seqpacket.h"
#include "tests/support/temp_file.h"
#include "tests/support/unique_fd.h"

namespace listing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Points standard output at `fd` until destroyed. Nothing the test framework
// prints may happen in between, so assertions come after the redirection ends.
class StdoutRedirect {
 public:
  // Throws, naming the call, if standard output cannot be redirected.
  explicit StdoutRedirect(int fd) : saved_(::dup(STDOUT_FILENO)) {
    if (saved_.Get() < 0) {
      throw std::system_error(errno, std::system_category(), "dup standard output");
    }
    std::fflush(stdout);
    if (::dup2(fd, STDOUT_FILENO) != STDOUT_FILENO) {
      throw std::system_error(errno, std::system_category(), "dup2 onto standard output");
    }
  }
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;
  ~StdoutRedirect() { ::dup2(saved_.Get(), STDOUT_FILENO); }

 private:
  test_support::UniqueFd saved_;
};

// Runs `Write(bs)` on a `testWriter` with standard output on a socket pair;
// returns the result and the writes that reached standard output.
std::pair<WriteResult, std::vector<std::string>> WriteCaptured(std::string_view bs) {
  test_support::SeqPacketPair pair;
  WriteResult result;
  {
    const StdoutRedirect redirect(pair.WriteEnd());
    result = testWriter{}.Write(bs);
  }
  return {result, pair.Messages()};
}

TEST(TestWriter, NoBytesWritesNothing) {
  const auto [result, writes] = WriteCaptured("");
  EXPECT_EQ(result.count, 0U);
  EXPECT_EQ(result.error, std::error_code{});
  EXPECT_THAT(writes, IsEmpty());
}

TEST(TestWriter, EchoesEveryByteUnchangedInAWriteOfItsOwn) {
  // A Latin-1 byte, ASCII, a line feed, and "é" in UTF-8.
  const auto [result, writes] = WriteCaptured("a\xE9\n\xC3\xA9");
  EXPECT_EQ(result.count, 5U);
  EXPECT_EQ(result.error, std::error_code{});
  EXPECT_THAT(writes, ElementsAre("a", "\xE9", "\n", "\xC3", "\xA9"));
}

TEST(TestWriter, StopsAtTheFirstFailedWrite) {
  // A file that may not grow past 2 bytes: the third byte's write fails.
  const test_support::TempFile file("test_writer_");
  WriteResult result;
  {
    const StdoutRedirect redirect(file.Fd());
    const test_support::FileSizeLimit limit(2);
    result = testWriter{}.Write("abcd");
  }
  const std::string written = file.Contents();
  EXPECT_EQ(result.count, 2U);
  EXPECT_EQ(result.error, std::error_code(EFBIG, std::system_category()));
  EXPECT_EQ(written, "ab");
}

}  // namespace
}  // namespace listing
