/*
 * Spends a budget up to its bound, then once more, and checks the count and the exception's
 * message for each case.
 */
#include "tests/support/call_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "tests/support/case_name.h"

namespace test_support {
namespace {

using test_support::PrintTo;

struct BudgetCase {
  const char* what;
  std::size_t most;
  std::string message;  // what the call past the bound throws
};

class CallBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(CallBudgetTest, CountsUpToTheBoundAndThrowsOnTheCallPastIt) {
  const BudgetCase& c = GetParam();
  CallBudget budget("Write", c.most);
  // With a bound of 0 this loop does not run, so the first Spend, below, must already throw.
  for (std::size_t call = 0; call < c.most; ++call) {
    budget.Spend();
  }
  EXPECT_EQ(budget.Spent(), c.most);
  EXPECT_THAT([&budget] { budget.Spend(); },
              ::testing::ThrowsMessage<TooManyCalls>(::testing::Eq(c.message)));
  // Spend increments before it compares, so a bound of 3 leaves 4 here.
  EXPECT_EQ(budget.Spent(), c.most + 1) << "the call past the bound is counted too";
}

// The bounds cover both wordings of the message: "time" for 1, "times" for 0 and 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallBudgetTest,
    ::testing::Values(
        BudgetCase{"no call", 0, "Write called more often than the 0 times this case can need"},
        BudgetCase{"one call", 1, "Write called more often than the 1 time this case can need"},
        BudgetCase{"three calls", 3,
                   "Write called more often than the 3 times this case can need"}),
    CaseName{});

}  // namespace
}  // namespace test_support
