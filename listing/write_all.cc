#include "listing/write_all.h"

#include <unistd.h>

namespace listing {

std::error_code WriteAll(int fd, std::string_view bytes) {
  return WriteAllWith([fd](const char* data, std::size_t size) { return ::write(fd, data, size); },
                      bytes);
}

}  // namespace listing
