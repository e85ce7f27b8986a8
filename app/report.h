// Writing the program's report lines, and reporting a failed write.

#pragma once

#include <string>
#include <system_error>

namespace app {

// Writes `line` and a line feed to standard output in one
// `listing::WriteAll`, whose contract says how it writes and fails. Returns
// its error, empty on success.
[[nodiscard]] std::error_code WriteLine(std::string line);

// Tells standard error that writing standard output failed with `error` (a
// write, or the close that ends it), as the one line
// "league: write error: <the system's message>", and returns the exit status
// for that failure.
[[nodiscard]] int ReportWriteError(const std::error_code& error);

}  // namespace app
