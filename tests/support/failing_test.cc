// A test program whose one test fails, on purpose: the ctest test
// test_main/failing_test (tests/support/CMakeLists.txt) runs it to check
// that the shared main reports a failure and refuses a narrowed run.

#include <gtest/gtest.h>

TEST(FailingTest, FailsOnPurpose) { FAIL() << "this test fails on purpose"; }
