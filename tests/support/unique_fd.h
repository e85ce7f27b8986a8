// Test support: a file descriptor that closes with its owner, so that a test
// that throws halfway through leaks none.

#pragma once

#include <unistd.h>

#include <utility>

namespace test_support {

// Owns one file descriptor, or none (-1), and closes it when reset or
// destroyed. Moves, never copies.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  // The descriptor, or -1 when there is none.
  [[nodiscard]] int Get() const { return fd_; }

  // Closes the descriptor, if there is one.
  void Reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace test_support
