#include "app/render.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "league/league.h"
#include "tests/support/case_name.h"

namespace app {
namespace {

using test_support::PrintTo;

using namespace std::string_literals;

struct RenderCase {
  const char* what;
  std::function<std::string()> render;  // renders the case's value when called
  std::string expected;
};

// Defers rendering `value` to the test body, where a fault is reported as
// that case's failure.
template <typename T>
std::function<std::string()> RenderingOf(T value) {
  return [value = std::move(value)] { return Render(value); };
}

class RenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, RendersTheValue) { EXPECT_EQ(GetParam().render(), GetParam().expected); }

using Names = std::vector<std::string>;

// A record that offers no fields.
struct Empty {
  [[nodiscard]] auto Fields() const { return std::tie(); }
};

league::League CupWithTeams() {
  auto teams = std::make_shared<league::TeamMap>();
  teams->emplace("red", league::Team{"red", {"ann", "bob"}});
  teams->emplace("blue", league::Team{"blue", {}});
  auto wins = std::make_shared<league::WinMap>(league::WinMap{{"red", -2}, {"blue", 0}});
  return league::League("cup", std::move(teams), std::move(wins));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderTest,
    ::testing::Values(
        RenderCase{"string as it is", RenderingOf(std::string("a b\t\"c\"")), "a b\t\"c\""},
        RenderCase{"empty string", RenderingOf(std::string()), ""},
        RenderCase{"non-ASCII bytes untouched", RenderingOf(std::string("\xC3\xA9\xFF")),
                   "\xC3\xA9\xFF"},
        RenderCase{"NUL bytes kept", RenderingOf("a\0b\0"s), "a\0b\0"s},
        RenderCase{"string view as it is", RenderingOf(std::string_view("a\0b", 3)), "a\0b"s},
        RenderCase{"zero", RenderingOf(std::int64_t{0}), "0"},
        RenderCase{"negative integer", RenderingOf(std::int64_t{-42}), "-42"},
        RenderCase{"smallest integer", RenderingOf(std::numeric_limits<std::int64_t>::min()),
                   "-9223372036854775808"},
        RenderCase{"largest integer", RenderingOf(std::numeric_limits<std::int64_t>::max()),
                   "9223372036854775807"},
        RenderCase{"largest unsigned integer",
                   RenderingOf(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        RenderCase{"empty list", RenderingOf(Names{}), "[]"},
        RenderCase{"list keeps its order, empty element kept", RenderingOf(Names{"b", "", "a"}),
                   "[b  a]"},
        RenderCase{"missing list", RenderingOf(std::shared_ptr<Names>()), "[]"},
        // A set has keys but no mapped values: a list, not a map.
        RenderCase{"set as a list", RenderingOf(std::set<std::string>{"b", "a"}), "[a b]"},
        RenderCase{"empty map", RenderingOf(league::WinMap{}), "map[]"},
        RenderCase{"missing map", RenderingOf(std::shared_ptr<league::WinMap>()), "map[]"},
        RenderCase{"map keys in byte order, prefix first",
                   RenderingOf(league::WinMap{{"b", 3}, {"ab", 2}, {"a", 1}, {"B", 0}}),
                   "map[B:0 a:1 ab:2 b:3]"},
        RenderCase{"keys above 0x7F sort after ASCII",
                   RenderingOf(league::WinMap{{"\xC3\xA9", 1}, {"z", 2}, {"\x7F", 3}}),
                   "map[z:2 \x7F:3 \xC3\xA9:1]"},
        // Stored in descending order: only a comparison of every byte puts
        // keys equal up to a NUL in ascending order.
        RenderCase{"keys equal up to a NUL in byte order",
                   RenderingOf(std::map<std::string, int, std::greater<>>{
                       {"a\0b"s, 3}, {"a\0a"s, 2}, {"a"s, 1}}),
                   "map[a:1 a\0a:2 a\0b:3]"s},
        // Stored in descending order, with keys whose text order is the
        // reverse of their number order: only a sort by number puts them in
        // ascending order. One-byte integers render as digits, not as
        // characters.
        RenderCase{"one-byte integer keys in number order, values as digits",
                   RenderingOf(std::map<std::uint8_t, std::int8_t, std::greater<>>{
                       {9, 65}, {65, -128}, {200, 127}}),
                   "map[9:65 65:-128 200:127]"},
        RenderCase{"record without fields", RenderingOf(Empty{}), "{}"},
        RenderCase{"team with players", RenderingOf(league::Team{"red", {"ann", "bob"}}),
                   "{red [ann bob]}"},
        RenderCase{"team without players", RenderingOf(league::Team{"blue", {}}), "{blue []}"},
        RenderCase{"league with registered teams", RenderingOf(CupWithTeams()),
                   "{cup map[blue:{blue []} red:{red [ann bob]}] map[blue:0 red:-2]}"},
        RenderCase{"league with missing maps", RenderingOf(league::League("cup", nullptr, nullptr)),
                   "{cup map[] map[]}"}),
    test_support::CaseName{});

}  // namespace
}  // namespace app
