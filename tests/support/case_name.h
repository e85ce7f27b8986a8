// Test support: names for the cases of parameterized tests.

#pragma once

#include <gtest/gtest.h>

#include <cctype>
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

}  // namespace test_support
