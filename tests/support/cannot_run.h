// Test support: what a test does when this machine cannot check what it is
// for (a tool is missing, the kernel refuses a call it needs). Elsewhere it
// is skipped, saying why, and the run goes on; in CI it fails, saying why,
// as a green run there must have checked it. tests/README.md lists the
// tests that use it.

#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace test_support {

// Whether the tests run in CI: `CI` is set in the environment to anything
// but "", as CI services set it (CI=true).
inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

}  // namespace test_support

// Ends the test at once with `why` (a std::string, or what makes one) in
// its message: as GTEST_SKIP() does, or where InCi() holds, as GTEST_FAIL()
// does. A skip would not do in CI: ctest counts a test whose output shows
// one as skipped, whatever its status. Only in a function that returns
// void, such as a test's body.
//
//   if (const std::string why = WhyStraceCannotTrace(); !why.empty()) {
//     CANNOT_RUN_HERE(why);
//   }
#define CANNOT_RUN_HERE(why)                                                                  \
  do {                                                                                        \
    const std::string cannotRunHereWhy_ = (why);                                              \
    if (::test_support::InCi()) {                                                             \
      GTEST_FAIL() << "cannot run here, which fails it in CI (CI is set in the "              \
                      "environment): "                                                        \
                   << cannotRunHereWhy_;                                                      \
    }                                                                                         \
    GTEST_SKIP() << cannotRunHereWhy_ << " (where CI is set in the environment, this fails)"; \
  } while (false)
