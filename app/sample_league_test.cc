#include "app/sample_league.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace app {
namespace {

// The run registers no team, but a caller may: the map is there to take one.
TEST(SampleLeague, TeamsExistsAndIsEmpty) {
  const league::League league = SampleLeague();
  ASSERT_NE(league.Teams, nullptr);
  EXPECT_THAT(*league.Teams, ::testing::IsEmpty());
}

// Each call builds maps of its own: what is done to one sample league shows
// in no other.
TEST(SampleLeague, EachCallStartsFromTheSameWinsAndNoTeams) {
  league::League played = SampleLeague();
  played.MatchResult("third", 2, "second", 1);
  played.Teams->emplace("sixth", league::Team{"sixth", {}});
  const league::League fresh = SampleLeague();
  ASSERT_NE(fresh.Wins, nullptr);
  ASSERT_NE(fresh.Teams, nullptr);
  EXPECT_EQ((std::map<std::string, std::int64_t>(fresh.Wins->begin(), fresh.Wins->end())),
            (std::map<std::string, std::int64_t>{
                {"first", 1}, {"second", 2}, {"third", 6}, {"fourth", 3}, {"fifth", 4}}));
  EXPECT_THAT(*fresh.Teams, ::testing::IsEmpty());
}

}  // namespace
}  // namespace app
