// Writing bytes to a file descriptor: the one place where the program calls
// write(2).
//
// Everything the program prints, on standard output or standard error, goes
// through `WriteAll`, unbuffered: each call reaches the descriptor as it is
// made.

#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <system_error>

namespace listing {

// Writes all of `bytes` to `fd` in one write(2), issuing further calls only
// to finish a short write or to retry after EINTR. Returns the error of the
// first write that fails, after which nothing more is written; empty on
// success. Writes nothing, and succeeds, when `bytes` is empty.
//
// A write that takes none of the bytes it is offered fails with ENOSPC, as
// the GNU tools report it, instead of being retried forever. A write that
// claims more bytes than it was offered fails with EIO.
[[nodiscard]] std::error_code WriteAll(int fd, std::string_view bytes);

// The loop behind `WriteAll`, over `write`, a callable that takes a pointer
// and a size and returns like write(2) with its fd bound: the count written,
// or -1 with `errno` set. Tests script write(2)'s results through it.
//
//   WriteAllWith([fd](const char* data, std::size_t size) { return ::write(fd, data, size); },
//                "bytes");
template <typename Write>
[[nodiscard]] std::error_code WriteAllWith(Write write, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(bytes.data(), bytes.size());
    if (written < 0) {
      const int error = errno;
      if (error == EINTR) {
        continue;
      }
      return {error, std::system_category()};
    }
    if (written == 0) {
      return {ENOSPC, std::system_category()};
    }
    const auto taken = static_cast<std::size_t>(written);
    if (taken > bytes.size()) {
      return {EIO, std::system_category()};
    }
    bytes.remove_prefix(taken);
  }
  return {};
}

}  // namespace listing
