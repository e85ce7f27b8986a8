/*
 * Records wins in a tally map and ranks the names found there. Recording first turns away
 * registered teams and draws, so the tallies are touched only once there is a winner. Ranking
 * copies the names out, then sorts the copies by looking their counts up in the same map, which
 * must not change meanwhile.
 */
#include "league/league.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace league {
namespace {

bool IsRegistered(const std::shared_ptr<TeamMap>& teams, const std::string& team) {
  return teams != nullptr && teams->contains(team);
}

std::int64_t WinsOf(const WinMap& wins, const std::string& team) {
  const auto found = wins.find(team);
  return found == wins.end() ? 0 : found->second;
}

}  // namespace

League::League(std::string name, std::shared_ptr<TeamMap> teams, std::shared_ptr<WinMap> wins)
    : Teams(std::move(teams)), Wins(std::move(wins)), name(std::move(name)) {}

void League::MatchResult(const std::string& firstTeam, std::int64_t firstScore,
                         const std::string& secondTeam, std::int64_t secondScore) {
  if (IsRegistered(Teams, firstTeam) || IsRegistered(Teams, secondTeam)) {
    return;
  }
  if (firstScore == secondScore) {
    return;
  }
  // Comparing the scores, not subtracting them, avoids overflow at the extremes; with draws gone,
  // the else branch means the second team scored strictly higher.
  const std::string& winner = firstScore > secondScore ? firstTeam : secondTeam;
  if (Wins == nullptr) {
    Wins = std::make_shared<WinMap>();
  }
  // Indexing inserts a missing winner at 0, so a first win gives 1.
  std::int64_t& count = (*Wins)[winner];
  // Incrementing the maximum would be signed overflow, which is undefined.
  if (count < std::numeric_limits<std::int64_t>::max()) {
    ++count;
  }
}

std::vector<std::string> League::Ranking() const {
  std::vector<std::string> teamRanking;
  if (Wins == nullptr) {
    return teamRanking;
  }
  const WinMap& wins = *Wins;
  teamRanking.reserve(wins.size());
  std::ranges::transform(wins, std::back_inserter(teamRanking),
                         [](const auto& entry) { return entry.first; });
  // Counts are looked up on every comparison rather than cached beside the
  // names; the sort is free to reorder names with equal counts.
  std::ranges::sort(teamRanking, [&wins](const std::string& a, const std::string& b) {
    return WinsOf(wins, a) < WinsOf(wins, b);
  });
  return teamRanking;
}

}  // namespace league
