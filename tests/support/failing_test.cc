// A test program whose one test fails, on purpose: test_main_test.sh runs
// it to check that the shared main reports a failure and refuses a
// narrowed run.

#include <gtest/gtest.h>

TEST(FailingTest, FailsOnPurpose) { FAIL() << "this test fails on purpose"; }
