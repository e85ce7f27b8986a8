#include "app/sample_league.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace app {
namespace {

// The run registers no team, but a caller may: the map is there to take one.
TEST(SampleLeague, TeamsExistsAndIsEmpty) {
  const league::League league = SampleLeague();
  ASSERT_NE(league.Teams, nullptr);
  EXPECT_THAT(*league.Teams, ::testing::IsEmpty());
}

}  // namespace
}  // namespace app
