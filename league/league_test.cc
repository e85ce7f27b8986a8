#include "league/league.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace league {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr std::int64_t kMaxWins = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinWins = std::numeric_limits<std::int64_t>::min();

// A league where "reg" and "also" are registered; "a" and "b" are not.
League MakeLeague(WinMap wins) {
  auto teams = std::make_shared<TeamMap>();
  teams->emplace("reg", Team{"reg", {"ann"}});
  teams->emplace("also", Team{"also", {}});
  return League("cup", std::move(teams), std::make_shared<WinMap>(std::move(wins)));
}

struct MatchCase {
  const char* what;
  std::string first;
  std::int64_t firstScore;
  std::string second;
  std::int64_t secondScore;
  WinMap expected;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.what; }

class MatchResultTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchResultTest, RecordsOnlyBetweenUnregisteredTeams) {
  const MatchCase& c = GetParam();
  League league = MakeLeague({{"a", 1}, {"b", 2}, {"reg", 5}, {"full", kMaxWins}});
  league.MatchResult(c.first, c.firstScore, c.second, c.secondScore);
  EXPECT_EQ(*league.Wins, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MatchResultTest,
    ::testing::Values(MatchCase{"neither registered, first wins",
                                "a",
                                2,
                                "b",
                                1,
                                {{"a", 2}, {"b", 2}, {"reg", 5}, {"full", kMaxWins}}},
                      MatchCase{"neither registered, second wins",
                                "a",
                                0,
                                "b",
                                3,
                                {{"a", 1}, {"b", 3}, {"reg", 5}, {"full", kMaxWins}}},
                      MatchCase{"negative scores, the higher wins",
                                "a",
                                -1,
                                "b",
                                -2,
                                {{"a", 2}, {"b", 2}, {"reg", 5}, {"full", kMaxWins}}},
                      MatchCase{"draw credits neither",
                                "a",
                                4,
                                "b",
                                4,
                                {{"a", 1}, {"b", 2}, {"reg", 5}, {"full", kMaxWins}}},
                      MatchCase{"winner without an entry starts at 1",
                                "new",
                                1,
                                "a",
                                0,
                                {{"a", 1}, {"b", 2}, {"reg", 5}, {"full", kMaxWins}, {"new", 1}}},
                      MatchCase{"first registered, first wins",
                                "reg",
                                2,
                                "a",
                                1,
                                {{"a", 1}, {"b", 2}, {"reg", 5}, {"full", kMaxWins}}},
                      MatchCase{"first registered, second wins",
                                "reg",
                                1,
                                "new",
                                2,
                                {{"a", 1}, {"b", 2}, {"reg", 5}, {"full", kMaxWins}}},
                      MatchCase{"second registered, first wins",
                                "new",
                                2,
                                "reg",
                                1,
                                {{"a", 1}, {"b", 2}, {"reg", 5}, {"full", kMaxWins}}},
                      MatchCase{"second registered, second wins",
                                "a",
                                1,
                                "reg",
                                2,
                                {{"a", 1}, {"b", 2}, {"reg", 5}, {"full", kMaxWins}}},
                      MatchCase{"both registered",
                                "reg",
                                3,
                                "also",
                                1,
                                {{"a", 1}, {"b", 2}, {"reg", 5}, {"full", kMaxWins}}},
                      MatchCase{"count at the maximum stays there",
                                "full",
                                1,
                                "a",
                                0,
                                {{"a", 1}, {"b", 2}, {"reg", 5}, {"full", kMaxWins}}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(MatchResult, ChangesTheMapsSharedWithCopies) {
  League league = MakeLeague({{"a", 1}});
  const League copy = league;
  league.MatchResult("a", 1, "b", 0);
  EXPECT_EQ(copy.Wins->at("a"), 2);
}

TEST(MatchResult, MissingTeamsMeansNothingIsRegistered) {
  League league("cup", nullptr, std::make_shared<WinMap>());
  league.MatchResult("a", 1, "b", 0);
  EXPECT_EQ(*league.Wins, (WinMap{{"a", 1}}));
}

TEST(MatchResult, MissingWinsIsCreatedWithTheWin) {
  League league("cup", nullptr, nullptr);
  league.MatchResult("a", 0, "b", 1);
  ASSERT_NE(league.Wins, nullptr);
  EXPECT_EQ(*league.Wins, (WinMap{{"b", 1}}));
}

struct RankingCase {
  const char* what;
  WinMap wins;
  std::vector<std::string> expected;
};

void PrintTo(const RankingCase& c, std::ostream* os) { *os << c.what; }

class RankingTest : public ::testing::TestWithParam<RankingCase> {};

TEST_P(RankingTest, OrdersByAscendingWins) {
  const RankingCase& c = GetParam();
  const League league = MakeLeague(c.wins);
  EXPECT_THAT(league.Ranking(), ElementsAreArray(c.expected));
  EXPECT_EQ(*league.Wins, c.wins) << "Ranking must not change the wins";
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
        RankingCase{
            "registered teams rank only through their wins", {{"reg", 3}, {"a", 1}}, {"a", "reg"}}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(Ranking, MissingWinsIsEmpty) {
  const League league("cup", std::make_shared<TeamMap>(), nullptr);
  EXPECT_THAT(league.Ranking(), IsEmpty());
}

TEST(Ranking, RegisteredTeamWithoutWinsIsNotRanked) {
  // "reg" and "also" are registered but have no entry in the wins.
  EXPECT_THAT(MakeLeague({{"a", 1}}).Ranking(), ElementsAre("a"));
}

TEST(Ranking, EqualCountsMayComeInEitherOrder) {
  const std::vector<std::string> ranking =
      MakeLeague({{"x", 1}, {"low", 0}, {"y", 1}, {"high", 2}}).Ranking();
  ASSERT_EQ(ranking.size(), 4U);
  EXPECT_EQ(ranking.front(), "low");
  EXPECT_THAT((std::vector<std::string>{ranking[1], ranking[2]}), UnorderedElementsAre("x", "y"));
  EXPECT_EQ(ranking.back(), "high");
}

}  // namespace
}  // namespace league
