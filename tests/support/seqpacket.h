// Test support: a socket pair that keeps the boundaries of every write.
//
// Each `write(2)` to one end of a SOCK_SEQPACKET pair arrives at the other end
// as one message, so a test can see both the bytes a program wrote and how it
// split them into writes, an empty write included.

#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tests/support/unique_fd.h"

namespace test_support {

// An AF_UNIX SOCK_SEQPACKET socket pair; both ends close with it, and at an
// exec.
class SeqPacketPair {
 public:
  SeqPacketPair() {
    std::array<int, 2> fds{};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds.data()) != 0) {
      throw std::system_error(errno, std::system_category(), "socketpair");
    }
    writeEnd_ = UniqueFd(fds[0]);
    readEnd_ = UniqueFd(fds[1]);
    // An empty write and the end of the stream both read as 0 bytes; only a
    // message carries the sender's credentials, once this asks for them.
    const int on = 1;
    if (::setsockopt(readEnd_.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      throw std::system_error(errno, std::system_category(), "setsockopt SO_PASSCRED");
    }
  }

  // The write end's descriptor; -1 once `CloseWriteEnd` has closed it.
  [[nodiscard]] int WriteEnd() const { return writeEnd_.Get(); }

  // Closes the write end, so that reading ends after what was written.
  void CloseWriteEnd() { writeEnd_.Reset(); }

  // The read end's descriptor, to poll(2) for a message that `Receive`
  // then reads: a plain read(2) could not tell an empty write from the end.
  [[nodiscard]] int ReadEnd() const { return readEnd_.Get(); }

  // The longest message `Receive` and `Messages` take.
  static constexpr std::size_t kMaxMessage = std::size_t{1} << 16;

  // Whether `Receive` waits for a message.
  enum class Wait { kYes, kNo };

  // Reads the next message, which is empty for an empty write. Returns
  // nullopt once the stream has ended, which happens only when every copy of
  // the write end is closed (`Ended` then says so), or, with Wait::kNo, when
  // no message is there yet. Throws std::length_error if the message is
  // longer than `kMaxMessage`, rather than return it cut short, and
  // std::system_error if the read fails.
  std::optional<std::string> Receive(Wait wait = Wait::kYes) {
    for (;;) {
      iovec into{buffer_.data(), buffer_.size()};
      // Room for the credentials and nothing more: descriptors a writer
      // sends along are closed by the kernel, not passed to this process.
      alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
      msghdr message{};
      message.msg_iov = &into;
      message.msg_iovlen = 1;
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      const ssize_t size = ::recvmsg(readEnd_.Get(), &message,
                                     MSG_CMSG_CLOEXEC | (wait == Wait::kNo ? MSG_DONTWAIT : 0));
      if (size < 0 && errno == EINTR) {
        continue;
      }
      if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait == Wait::kNo) {
        return std::nullopt;
      }
      if (size < 0) {
        throw std::system_error(errno, std::system_category(), "recvmsg");
      }
      if (size == 0 && CMSG_FIRSTHDR(&message) == nullptr) {
        ended_ = true;
        return std::nullopt;
      }
      if ((message.msg_flags & MSG_TRUNC) != 0) {
        throw std::length_error("a write of more than " + std::to_string(kMaxMessage) +
                                " bytes reached the socket; it would be read cut short");
      }
      return std::string(buffer_.data(), static_cast<std::size_t>(size));
    }
  }

  // Whether the stream has ended: `Receive` has found its end.
  [[nodiscard]] bool Ended() const { return ended_; }

  // Closes the write end and returns every message written to it, in order.
  // Every other copy of the write end must be closed already. Throws as
  // `Receive` does.
  std::vector<std::string> Messages() {
    CloseWriteEnd();
    std::vector<std::string> messages;
    while (std::optional<std::string> message = Receive()) {
      messages.push_back(std::move(*message));
    }
    return messages;
  }

 private:
  UniqueFd writeEnd_;
  UniqueFd readEnd_;
  std::vector<char> buffer_ = std::vector<char>(kMaxMessage);
  bool ended_ = false;
};

}  // namespace test_support
