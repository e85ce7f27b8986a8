#include "app/report.h"

#include <unistd.h>

#include <cstdlib>

#include "listing/write_all.h"

namespace app {

std::error_code WriteLine(std::string line) {
  line += '\n';
  return listing::WriteAll(STDOUT_FILENO, line);
}

int ReportWriteError(const std::error_code& error) {
  const std::string message = "league: write error: " + error.message() + '\n';
  // Standard error is the last place left to report to; if it fails too,
  // the exit status still tells.
  static_cast<void>(listing::WriteAll(STDERR_FILENO, message));
  return EXIT_FAILURE;
}

}  // namespace app
