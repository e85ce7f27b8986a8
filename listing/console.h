// The one place where the program writes to a file descriptor.
//
// Everything the program prints, on standard output or standard error, goes
// through `WriteAll`, unbuffered: each call reaches the descriptor as it is
// made.

#pragma once

#include <string_view>
#include <system_error>

namespace listing {

// Writes all of `bytes` to `fd` in one `write(2)`, issuing further calls only
// to finish a short write or to retry after EINTR. Returns the error of the
// first write that fails, after which nothing more is written; empty on
// success. Writes nothing, and succeeds, when `bytes` is empty.
[[nodiscard]] std::error_code WriteAll(int fd, std::string_view bytes);

}  // namespace listing
