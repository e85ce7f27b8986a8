/*
 * Passes `WriteAll` one-byte slices, with `result.count` as both index and tally; the break skips
 * the increment, leaving a failed byte uncounted.
 */
#include "listing/test_writer.h"

#include <unistd.h>

#include "listing/write_all.h"

namespace listing {

WriteResult testWriter::Write(std::string_view bs) {
  WriteResult result;
  for (; result.count < bs.size(); ++result.count) {
    result.error = WriteAll(STDOUT_FILENO, bs.substr(result.count, 1));
    if (result.error) {
      break;
    }
  }
  return result;
}

}  // namespace listing
