// Test support: names for the cases of parameterized tests, from the
// description each case holds in its `what`.

#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>

namespace test_support {

// Names a parameterized case after its `what` description, so that gtest and
// ctest show the same descriptive name: the words in UpperCamelCase, anything
// but letters and digits dropped.
//
//   INSTANTIATE_TEST_SUITE_P(Cases, MyTest, ::testing::Values(...), test_support::CaseName{});
//   "no progress, after a short write"  ->  "NoProgressAfterAShortWrite"
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    std::string name;
    bool wordStart = true;
    for (const char c : std::string_view(info.param.what)) {
      const auto byte = static_cast<unsigned char>(c);
      if (std::isalnum(byte) == 0) {
        wordStart = true;
        continue;
      }
      name += wordStart ? static_cast<char>(std::toupper(byte)) : c;
      wordStart = false;
    }
    return name;
  }
};

// Prints a case as its `what` description, where gtest shows a case's
// value ("where GetParam() = ..."). gtest finds it through the namespace of
// the case's type, so a test file that names its cases this way declares
// `using test_support::PrintTo;` in the namespace of its case types.
template <typename Case>
  requires requires(const Case& c) { std::string_view(c.what); }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

}  // namespace test_support
