/*
 * Binds the descriptor into lambdas over write(2) and close(2) for the header's templates, which
 * do the looping and error handling.
 */
#include "listing/write_all.h"

#include <unistd.h>

namespace listing {

std::error_code WriteAll(int fd, std::string_view bytes) {
  return write_all_internal::WriteAllWith(
      [fd](const char* data, std::size_t size) { return ::write(fd, data, size); }, bytes);
}

std::error_code Close(int fd) {
  return write_all_internal::CloseWith([fd] { return ::close(fd); });
}

}  // namespace listing
