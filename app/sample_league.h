// The league that every run of the program starts from.

#pragma once

#include "league/league.h"

namespace app {

// Returns the league "newLeague": no registered teams, in a `Teams` map that
// exists (not a missing one), so that a caller may register teams in it; and
// the wins first 1, second 2, third 6, fourth 3, fifth 4. Each call builds
// maps of its own, shared with no other league but its copies.
[[nodiscard]] league::League SampleLeague();

}  // namespace app
