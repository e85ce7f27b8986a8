#include "league/league.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/case_name.h"

namespace league {
namespace {

using test_support::PrintTo;

using namespace std::string_literals;

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

constexpr std::int64_t kMaxWins = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinWins = std::numeric_limits<std::int64_t>::min();

// A league where "reg" and "also" are registered; "a" and "b" are not.
League MakeLeague(WinMap wins) {
  auto teams = std::make_shared<TeamMap>();
  teams->emplace("reg", Team{"reg", {"ann"}});
  teams->emplace("also", Team{"also", {}});
  return League("cup", std::move(teams), std::make_shared<WinMap>(std::move(wins)));
}

// `wins` in key order, so that a failed comparison lists the entries in the
// same order every time, not in the hash map's.
std::map<std::string, std::int64_t> InKeyOrder(const WinMap& wins) {
  return {wins.begin(), wins.end()};
}

// The wins every match case starts from.
const WinMap kBaseWins{{"a", 1}, {"b", 2}, {"reg", 5}, {"full", kMaxWins}, {"near", kMaxWins - 1}};

struct MatchCase {
  const char* what;
  std::string first;
  std::int64_t firstScore;
  std::string second;
  std::int64_t secondScore;
  WinMap changed;  // the entries that differ from kBaseWins afterwards
};

class MatchResultTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchResultTest, RecordsOnlyBetweenUnregisteredTeams) {
  const MatchCase& c = GetParam();
  League league = MakeLeague(kBaseWins);
  league.MatchResult(c.first, c.firstScore, c.second, c.secondScore);
  WinMap expected = kBaseWins;
  for (const auto& [team, wins] : c.changed) {
    expected[team] = wins;
  }
  EXPECT_EQ(InKeyOrder(*league.Wins), InKeyOrder(expected));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchResultTest,
    ::testing::Values(
        //        what                                    first  score second score changed
        MatchCase{"neither registered, first wins",       "a",   2,    "b",   1,    {{"a", 2}}},
        MatchCase{"neither registered, second wins",      "a",   0,    "b",   3,    {{"b", 3}}},
        MatchCase{"negative scores, the higher wins",     "a",   -1,   "b",   -2,   {{"a", 2}}},
        MatchCase{"mixed signs, the positive wins",       "a",   1,    "b",   -1,   {{"a", 2}}},
        MatchCase{"draw credits neither",                 "a",   4,    "b",   4,    {}},
        MatchCase{"draw enters neither team",             "x",   4,    "y",   4,    {}},
        MatchCase{"winner without an entry starts at 1",  "new", 1,    "a",   0,    {{"new", 1}}},
        // "reg\0x" is not registered, though "reg" is; the win is its own.
        MatchCase{"names with a NUL kept whole",          "reg\0x"s, 2, "a\0x"s, 1, {{"reg\0x"s, 1}}},
        MatchCase{"first registered, first wins",         "reg", 2,    "a",   1,    {}},
        MatchCase{"first registered, second wins",        "reg", 1,    "new", 2,    {}},
        MatchCase{"second registered, first wins",        "new", 2,    "reg", 1,    {}},
        MatchCase{"second registered, second wins",       "a",   1,    "reg", 2,    {}},
        MatchCase{"both registered",                      "reg", 3,    "also", 1,   {}},
        // Scores and counts at the ends of std::int64_t.
        MatchCase{"extreme scores, the first wins", "a", kMaxWins, "b", kMinWins, {{"a", 2}}},
        MatchCase{"extreme scores, the second wins", "a", kMinWins, "b", kMaxWins, {{"b", 3}}},
        MatchCase{"scores one apart at the maximum", "a", kMaxWins, "b", kMaxWins - 1, {{"a", 2}}},
        MatchCase{"one below the maximum reaches it", "near", 1, "a", 0, {{"near", kMaxWins}}},
        MatchCase{"count at the maximum stays there",     "full", 1,   "a",   0,    {}}),
    test_support::CaseName{});
// clang-format on

TEST(MatchResult, ChangesTheMapsSharedWithCopies) {
  League league = MakeLeague({{"a", 1}});
  const League copy = league;
  league.MatchResult("a", 1, "b", 0);
  EXPECT_EQ(copy.Wins->at("a"), 2);
}

// The league holds the very maps it was built over, not copies: a caller
// that keeps them sees the league's changes, and the league sees the
// caller's.
TEST(MatchResult, ChangesTheMapsItWasBuiltOverAndSeesTheirChanges) {
  const auto teams = std::make_shared<TeamMap>();
  const auto wins = std::make_shared<WinMap>(WinMap{{"a", 1}});
  League league("cup", teams, wins);
  league.MatchResult("a", 1, "b", 0);
  EXPECT_EQ(InKeyOrder(*wins), InKeyOrder({{"a", 2}})) << "the caller's wins after a match";
  teams->emplace("a", Team{"a", {}});
  league.MatchResult("a", 1, "b", 0);
  EXPECT_EQ(InKeyOrder(*wins), InKeyOrder({{"a", 2}}))
      << "after a match of a team registered through the caller's map";
}

// A league whose `Teams` or `Wins` is missing (null), and a match in it.
struct MissingMapCase {
  const char* what;
  bool hasTeams;  // Teams registers "reg"; false for a missing Teams
  bool hasWins;   // Wins is empty; false for a missing Wins
  const char* first;
  std::int64_t firstScore;
  const char* second;
  std::int64_t secondScore;
  std::optional<std::map<std::string, std::int64_t>> wins;  // afterwards; nullopt: still missing
};

class MissingMapTest : public ::testing::TestWithParam<MissingMapCase> {};

TEST_P(MissingMapTest, MatchResultRecordsAsIfTheMapWereEmpty) {
  const MissingMapCase& c = GetParam();
  League league("cup",
                c.hasTeams ? std::make_shared<TeamMap>(TeamMap{{"reg", Team{"reg", {}}}}) : nullptr,
                c.hasWins ? std::make_shared<WinMap>() : nullptr);
  league.MatchResult(c.first, c.firstScore, c.second, c.secondScore);
  if (!c.wins) {
    EXPECT_EQ(league.Wins, nullptr);
  } else {
    ASSERT_NE(league.Wins, nullptr);
    EXPECT_EQ(InKeyOrder(*league.Wins), *c.wins);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, MissingMapTest,
    ::testing::Values(
        //             what                                               teams  wins   first  score second score wins afterwards
        MissingMapCase{"missing Teams registers nothing",                 false, true,  "a",   1,    "b",   0,    {{{"a", 1}}}},
        MissingMapCase{"missing Wins after a draw stays missing",         true,  false, "a",   1,    "b",   1,    std::nullopt},
        MissingMapCase{"missing Wins, first registered, stays missing",   true,  false, "reg", 2,    "a",   1,    std::nullopt},
        MissingMapCase{"missing Wins, second registered, stays missing",  true,  false, "a",   2,    "reg", 1,    std::nullopt},
        MissingMapCase{"missing Wins is created with the win",            false, false, "a",   0,    "b",   1,    {{{"b", 1}}}}),
    test_support::CaseName{});
// clang-format on

struct RankingCase {
  const char* what;
  WinMap wins;
  std::vector<std::string> expected;
};

class RankingTest : public ::testing::TestWithParam<RankingCase> {};

TEST_P(RankingTest, OrdersByAscendingWins) {
  const RankingCase& c = GetParam();
  const League league = MakeLeague(c.wins);
  EXPECT_THAT(league.Ranking(), ElementsAreArray(c.expected));
  EXPECT_EQ(InKeyOrder(*league.Wins), InKeyOrder(c.wins)) << "Ranking must not change the wins";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RankingTest,
    ::testing::Values(
        RankingCase{"the sample after its match",
                    {{"first", 1}, {"second", 2}, {"third", 7}, {"fourth", 3}, {"fifth", 4}},
                    {"first", "second", "fourth", "fifth", "third"}},
        RankingCase{"empty", {}, {}},
        RankingCase{"negative counts before zero",
                    {{"zero", 0}, {"max", kMaxWins}, {"minus", -1}, {"min", kMinWins}},
                    {"min", "minus", "zero", "max"}},
        // Counts this close at the ends of std::int64_t are equal as doubles.
        // Eight names, so that the map's own order is not already the answer.
        RankingCase{"counts one apart at both ends",
                    {{"max-1", kMaxWins - 1},
                     {"min+2", kMinWins + 2},
                     {"max", kMaxWins},
                     {"min", kMinWins},
                     {"max-3", kMaxWins - 3},
                     {"min+1", kMinWins + 1},
                     {"max-2", kMaxWins - 2},
                     {"min+3", kMinWins + 3}},
                    {"min", "min+1", "min+2", "min+3", "max-3", "max-2", "max-1", "max"}},
        // Each name ranked by its own count, not by that of its bytes up to
        // the NUL, and returned whole.
        RankingCase{"names holding a NUL",
                    {{"x", 5}, {"x\0y"s, 1}, {"y", 3}, {"\0"s, 4}, {""s, 2}},
                    {"x\0y"s, "", "y", "\0"s, "x"}},
        // "reg" and "also" are registered; only "reg" has wins.
        RankingCase{
            "registered teams rank only through their wins", {{"reg", 3}, {"a", 1}}, {"a", "reg"}}),
    test_support::CaseName{});

// Registered teams without wins rank nowhere.
TEST(Ranking, MissingWinsIsEmptyWhateverTeamsAreRegistered) {
  const League league("cup", std::make_shared<TeamMap>(TeamMap{{"reg", Team{"reg", {"ann"}}}}),
                      nullptr);
  EXPECT_THAT(league.Ranking(), IsEmpty());
}

TEST(Ranking, ManyTiesRankEveryNameOnceInNonDecreasingCountOrder) {
  // Far more names than a sort handles by insertion alone, a few counts
  // shared by many: a comparison that is not a strict "less than" makes the
  // sort run past the list, which the sanitizers report.
  WinMap wins;
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    names.push_back("team" + std::to_string(i));
    wins.emplace(names.back(), i % 3 - 1);
  }
  const League league = MakeLeague(wins);
  const std::vector<std::string> ranking = league.Ranking();
  EXPECT_THAT(ranking, UnorderedElementsAreArray(names));
  std::vector<std::int64_t> counts;
  std::ranges::transform(ranking, std::back_inserter(counts),
                         [&wins](const std::string& name) { return wins.at(name); });
  EXPECT_TRUE(std::ranges::is_sorted(counts))
      << "counts in ranking order: " << ::testing::PrintToString(counts);
}

}  // namespace
}  // namespace league
