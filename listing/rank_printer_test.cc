#include "listing/rank_printer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/call_budget.h"
#include "tests/support/case_name.h"

namespace listing {
namespace {

using test_support::PrintTo;

using namespace std::string_literals;
using ::testing::ElementsAreArray;

// A ranker that returns the same list, and may be called once: a second
// call throws test_support::TooManyCalls.
class ScriptedRanker final : public league::Ranker {
 public:
  explicit ScriptedRanker(std::vector<std::string> names) : names_(std::move(names)) {}

  std::vector<std::string> Ranking() const override {
    calls_.Spend();
    return names_;
  }

  [[nodiscard]] std::size_t Calls() const { return calls_.Spent(); }

 private:
  std::vector<std::string> names_;
  mutable test_support::CallBudget calls_{"Ranking", 1};
};

// A sink that records every call, and fails the call numbered `failOnCall`
// (counting from 1) without taking anything. It may be called `most` times:
// the call past them is recorded, so that the case shows it, and then
// throws test_support::TooManyCalls.
class RecordingSink final : public ByteSink {
 public:
  explicit RecordingSink(std::size_t most, std::size_t failOnCall = 0)
      : budget_("Write", most), failOnCall_(failOnCall) {}

  WriteResult Write(std::string_view bs) override {
    calls.emplace_back(bs);
    budget_.Spend();
    if (calls.size() == failOnCall_) {
      return {0, std::error_code(EIO, std::system_category())};
    }
    return {bs.size(), {}};
  }

  std::vector<std::string> calls;

 private:
  test_support::CallBudget budget_;
  std::size_t failOnCall_;
};

struct PrintCase {
  const char* what;
  std::vector<std::string> names;
  std::vector<std::string> writes;
};

class RankPrinterTest : public ::testing::TestWithParam<PrintCase> {};

TEST_P(RankPrinterTest, WritesEachNameAndSeparatesThemWithLineFeeds) {
  const PrintCase& c = GetParam();
  const ScriptedRanker ranker(c.names);
  RecordingSink sink(c.writes.size());
  std::error_code error;
  EXPECT_NO_THROW(error = RankPrinter(ranker, sink));
  EXPECT_EQ(error, std::error_code{});
  EXPECT_THAT(sink.calls, ElementsAreArray(c.writes));
  EXPECT_EQ(ranker.Calls(), 1U);
}

// The `s` suffix keeps NUL bytes: "a\0b"s has 3 bytes, while a plain literal converted to a string
// would end at the NUL and leave "a".
INSTANTIATE_TEST_SUITE_P(
    Cases, RankPrinterTest,
    ::testing::Values(
        PrintCase{"no names", {}, {}}, PrintCase{"one name", {"solo"}, {"solo"}},
        PrintCase{"several names",
                  {"first", "second", "third"},
                  {"first", "\n", "second", "\n", "third"}},
        PrintCase{"an empty name between others", {"a", "", "b"}, {"a", "\n", "", "\n", "b"}},
        PrintCase{"UTF-8 name passed as it is", {"caf\xC3\xA9"}, {"caf\xC3\xA9"}},
        PrintCase{"names with NUL bytes passed whole", {"a\0b"s, "\0"s}, {"a\0b"s, "\n", "\0"s}}),
    test_support::CaseName{});

struct FailureCase {
  const char* what;
  std::vector<std::string> names;
  // Counts separators as well as names: with {"a", "b", "c"}, call 3 is "b" and call 5 is "c".
  std::size_t failOnCall;
  std::vector<std::string> writes;  // every call made, the failed one last
};

class RankPrinterFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RankPrinterFailure, StopsAtTheFirstFailedWriteAndReturnsItsError) {
  const FailureCase& c = GetParam();
  const ScriptedRanker ranker(c.names);
  RecordingSink sink(c.writes.size(), c.failOnCall);
  std::error_code error;
  EXPECT_NO_THROW(error = RankPrinter(ranker, sink));
  EXPECT_EQ(error, std::error_code(EIO, std::system_category()));
  EXPECT_THAT(sink.calls, ElementsAreArray(c.writes));
}

// A failed `Write` stops the printer whatever it took: even an empty name's,
// which took all of its none.
INSTANTIATE_TEST_SUITE_P(
    Cases, RankPrinterFailure,
    ::testing::Values(FailureCase{"first name fails", {"a", "b", "c"}, 1, {"a"}},
                      FailureCase{"line feed fails", {"a", "b", "c"}, 2, {"a", "\n"}},
                      FailureCase{"a later name fails", {"a", "b", "c"}, 3, {"a", "\n", "b"}},
                      FailureCase{
                          "last name fails", {"a", "b", "c"}, 5, {"a", "\n", "b", "\n", "c"}},
                      FailureCase{"an empty name fails", {"a", "", "c"}, 3, {"a", "\n", ""}}),
    test_support::CaseName{});

}  // namespace
}  // namespace listing
