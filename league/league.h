// The records of one league and the two operations on them: recording a match
// result in the win tallies, and ranking the teams by wins.
//
// A `League` holds its two maps through shared pointers, so every copy of a
// league shares the same maps and sees what the others change. A null pointer
// is a missing map; everything that reads a map treats a missing one as empty.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "league/ranker.h"

namespace league {

// A registered team: its name and its players, in order (possibly none).
struct Team {
  std::string Name;
  std::vector<std::string> Players;

  // The fields in declaration order, for code that renders records.
  [[nodiscard]] auto Fields() const { return std::tie(Name, Players); }
};

// Registered teams by name.
using TeamMap = std::unordered_map<std::string, Team>;

// Win counts by team name.
using WinMap = std::unordered_map<std::string, std::int64_t>;

// One league: its name, its registered teams and its win tallies.
class League final : public Ranker {
 public:
  // Builds a league named `name` over the given maps. Either map may be null
  // (missing); the league shares both with every copy made of it.
  League(std::string name, std::shared_ptr<TeamMap> teams, std::shared_ptr<WinMap> wins);

  // Records the outcome of a match in `Wins`.
  //
  // Nothing is recorded when either team is registered in `Teams`: a result
  // counts only between two unregistered teams. Otherwise the team with the
  // higher score is credited one win; equal scores credit neither. A team
  // without an entry in `Wins` gets one, starting from 0. A count already at
  // the largest `std::int64_t` stays there. A missing `Wins` map is created
  // for this league so that the win is not lost; copies made before that keep
  // the missing map.
  //
  //   league.MatchResult("Rovers", 3, "United", 1);  // "Rovers": 4 -> 5
  //   league.MatchResult("Rovers", 2, "United", 2);  // a draw: no change
  void MatchResult(const std::string& firstTeam, std::int64_t firstScore,
                   const std::string& secondTeam, std::int64_t secondScore);

  // Returns every name in `Wins` ordered by ascending win count: fewest wins
  // first. `Teams` is not consulted. The order of names with equal counts is
  // unspecified and may differ between calls. Changes nothing.
  [[nodiscard]] std::vector<std::string> Ranking() const override;

  // The fields in the order a league's record shows them, `name`, `Teams`
  // and `Wins`, for code that renders records: `name` comes first, though
  // it is declared last, as private.
  [[nodiscard]] auto Fields() const { return std::tie(name, Teams, Wins); }

  std::shared_ptr<TeamMap> Teams;
  std::shared_ptr<WinMap> Wins;

 private:
  // Private by design: set when the league is built and never changed. Code
  // outside reads it only through `Fields()`.
  std::string name;
};

}  // namespace league
