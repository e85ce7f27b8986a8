// A test program whose tests, on purpose, fail or cannot run here:
// test_main_test.sh runs it to check that the shared main reports a
// failure, refuses a narrowed run and fails a run of no test, and that
// CANNOT_RUN_HERE skips, or in CI fails.

#include <gtest/gtest.h>

#include "tests/support/cannot_run.h"

TEST(FailingTest, FailsOnPurpose) { FAIL() << "this test fails on purpose"; }

// And one that cannot run here, for test_main_test.sh to check
// CANNOT_RUN_HERE: skipped, or failed where CI is set.
TEST(CannotRunHere, SkipsOrInCiFails) {
  CANNOT_RUN_HERE("this test cannot run anywhere, on purpose");
}
