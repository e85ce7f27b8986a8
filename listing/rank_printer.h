// Prints the ranking of any `league::Ranker` to any byte sink, one name per
// line.

#pragma once

#include <system_error>

#include "league/ranker.h"
#include "listing/byte_sink.h"

namespace listing {

// Asks `ranker` for its ranking once and writes it to `writer`: each name in
// one `Write`, and a line feed in a `Write` of its own between two names.
// Nothing follows the last name; an empty ranking writes nothing. Stops at the
// first `Write` that fails and returns its error; empty on success.
//
//   ranking {"first", "second"}  ->  Write("first"), Write("\n"), Write("second")
[[nodiscard]] std::error_code RankPrinter(const league::Ranker& ranker, ByteSink& writer);

}  // namespace listing
