/*
 * Loops over write(2), dropping from the front of the view what each call took, so a short write
 * resumes at the first untaken byte.
 */
#include "listing/console.h"

#include <unistd.h>

#include <cerrno>

namespace listing {

std::error_code WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {errno, std::system_category()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace listing
