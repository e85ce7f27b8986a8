// The main of every test program: GoogleTest's own, run once the process is
// in a state that the tests and GoogleTest can work with, whatever the test
// runner left.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "tests/support/inherited_state.h"

int main(int argc, char** argv) {
  if (const int error = test_support::NormalizeInheritedState(); error != 0) {
    std::fprintf(stderr, "%s: cannot set up the test process: %s\n", argv[0], std::strerror(error));
    return 1;
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
