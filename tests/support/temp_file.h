// Test support: a temporary file that a test, or a program it runs, writes
// through a descriptor and that the test then reads back.

#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "tests/support/unique_fd.h"

namespace test_support {

// A new, empty file in the temporary directory, open for reading and writing
// (not across an exec), removed when destroyed.
class TempFile {
 public:
  // Creates `<dir>/<prefix>XXXXXX`, where <dir> is `Directory()`, as other
  // tools take it. Throws
  // std::system_error naming the path when the file cannot be created.
  explicit TempFile(std::string_view prefix) : path_(Directory()) {
    path_ += '/';
    path_ += prefix;
    path_ += "XXXXXX";
    fd_ = UniqueFd(::mkostemp(path_.data(), O_CLOEXEC));
    if (fd_.Get() < 0) {
      throw std::system_error(errno, std::system_category(), "mkostemp " + path_);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { ::unlink(path_.c_str()); }

  // The descriptor the file is open on; it closes with the file.
  [[nodiscard]] int Fd() const { return fd_.Get(); }

  // `<dir>/<prefix>` and the six characters mkostemp(3) chose.
  [[nodiscard]] const std::string& Path() const { return path_; }

  // The temporary directory: $TMPDIR, or /tmp when TMPDIR is unset or empty.
  static std::string Directory() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
  }

  // Everything in the file, or its first `max` bytes, read from its start,
  // wherever the descriptor's offset stands. Throws std::system_error if a
  // read fails.
  [[nodiscard]] std::string Contents(std::size_t max = SIZE_MAX) const {
    std::string text;
    std::array<char, 4096> buffer{};
    while (text.size() < max) {
      const ssize_t size =
          ::pread(fd_.Get(), buffer.data(), std::min(buffer.size(), max - text.size()),
                  static_cast<off_t>(text.size()));
      if (size < 0 && errno == EINTR) {
        continue;
      }
      if (size < 0) {
        throw std::system_error(errno, std::system_category(), "read " + path_);
      }
      if (size == 0) {
        return text;
      }
      text.append(buffer.data(), static_cast<std::size_t>(size));
    }
    return text;
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

}  // namespace test_support
