// Test support: a bound on how often a fake may be called, so that code
// under test that never stops calling it (a loop that does not advance, or
// one that ignores the fake's errors) fails its test at once, with a message
// that names the bound, rather than at ctest's timeout, its memory growing.

#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace test_support {

// Thrown by CallBudget::Spend on the call past the bound. It leaves the code
// under test whatever that code does with the fake's results. A test calls
// that code inside EXPECT_NO_THROW, which fails with the exception's message
// and goes on to check what the fake recorded; code that is noexcept would
// end the test program instead, with the same message.
class TooManyCalls : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Counts the calls of one fake, up to the most that its case can need.
//
//   CallBudget budget("Write", 3);
//   budget.Spend();  // in each call of the fake, once it has recorded the call:
//   // the fourth throws
//   // TooManyCalls("Write called more often than the 3 times this case can need")
class CallBudget {
 public:
  CallBudget(std::string call, std::size_t most) : call_(std::move(call)), most_(most) {}

  // Counts one call. Throws TooManyCalls if it passes the bound.
  void Spend() {
    if (++spent_ > most_) {
      throw TooManyCalls(call_ + " called more often than the " + std::to_string(most_) +
                         (most_ == 1 ? " time" : " times") + " this case can need");
    }
  }

  // The calls counted so far, those past the bound too: more than the bound
  // shows that the code under test went on after a TooManyCalls.
  [[nodiscard]] std::size_t Spent() const { return spent_; }

 private:
  std::string call_;  // what is called, for the message: "Write", say
  std::size_t most_;
  std::size_t spent_ = 0;
};

}  // namespace test_support
