/*
 * Writes to a SeqPacketPair and reads back in the same thread, so what is written has to fit the
 * socket's buffer, to check that message boundaries, empty writes and the length limit are kept.
 */
#include "tests/support/seqpacket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace test_support {
namespace {

using ::testing::ElementsAre;

// Writes `bytes` to `fd` in one write(2), which must take them all.
void WriteWhole(int fd, const std::string& bytes) {
  // A failure here returns from this helper only; the calling test carries on.
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(SeqPacketPair, KeepsEachWriteApartUpToTheLongest) {
  SeqPacketPair pair;
  // Exactly 65536 bytes fill the receive buffer without setting MSG_TRUNC.
  const std::string longest(SeqPacketPair::kMaxMessage, 'x');
  WriteWhole(pair.WriteEnd(), "ab");
  WriteWhole(pair.WriteEnd(), "c");
  WriteWhole(pair.WriteEnd(), longest);
  EXPECT_THAT(pair.Messages(), ElementsAre("ab", "c", longest));
}

TEST(SeqPacketPair, AnEmptyWriteIsAMessageNotTheEnd) {
  SeqPacketPair pair;
  WriteWhole(pair.WriteEnd(), "a");
  WriteWhole(pair.WriteEnd(), "");
  WriteWhole(pair.WriteEnd(), "b");
  EXPECT_THAT(pair.Messages(), ElementsAre("a", "", "b"));
}

TEST(SeqPacketPair, WithoutWaitingTellsNothingYetFromTheEnd) {
  SeqPacketPair pair;
  // The write end is still open, so the read fails with EAGAIN and `ended_` stays false.
  EXPECT_EQ(pair.Receive(SeqPacketPair::Wait::kNo), std::nullopt);
  EXPECT_FALSE(pair.Ended());
  WriteWhole(pair.WriteEnd(), "");
  EXPECT_EQ(pair.Receive(SeqPacketPair::Wait::kNo), "");
  pair.CloseWriteEnd();
  EXPECT_EQ(pair.Receive(SeqPacketPair::Wait::kNo), std::nullopt);
  EXPECT_TRUE(pair.Ended());
}

TEST(SeqPacketPair, ThrowsRatherThanCutALongerWriteShort) {
  SeqPacketPair pair;
  // At 65537 bytes, one more than the buffer holds, recvmsg sets MSG_TRUNC.
  WriteWhole(pair.WriteEnd(), std::string(SeqPacketPair::kMaxMessage + 1, 'x'));
  EXPECT_THROW(pair.Messages(), std::length_error);
}

}  // namespace
}  // namespace test_support
