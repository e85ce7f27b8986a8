// Writing bytes to a file descriptor and closing it: the one place where the
// program calls write(2) and close(2).
//
// Everything the program prints, on standard output or standard error, goes
// through `WriteAll`, unbuffered: each call reaches the descriptor as it is
// made. `Close` ends standard output once everything is written.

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

// Closes `fd` with one close(2) and returns the error it reports; empty on
// success. A write that seemed to succeed can still fail here: on network and
// FUSE file systems its real error (EIO, ENOSPC, EDQUOT) may come back only
// from close.
//
// The close is never retried, not even after EINTR: Linux releases the
// descriptor whatever close returns, so a second close could only fail with
// EBADF or close a descriptor opened since. EINTR is returned like any other
// error, because the output may not have reached its file.
[[nodiscard]] std::error_code Close(int fd);

// The loops behind `WriteAll` and `Close`, over a stand-in for the system
// call, so that tests can script its results. Not for use elsewhere.
namespace write_all_internal {

// `WriteAll` over `write`, a callable that takes a pointer and a size and
// returns like write(2) with its fd bound: the count written, or -1 with
// `errno` set.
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

// `Close` over `close`, a callable that takes nothing and returns like
// close(2) with its fd bound: 0, or -1 with `errno` set.
template <typename CloseFd>
[[nodiscard]] std::error_code CloseWith(CloseFd close) {
  if (close() != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

}  // namespace write_all_internal
}  // namespace listing
