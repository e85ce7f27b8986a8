#include "app/render.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "league/league.h"

namespace app {
namespace {

struct RenderCase {
  const char* what;
  std::string rendered;
  std::string expected;
};

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.what; }

class RenderTest : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, RendersAsSpecified) { EXPECT_EQ(GetParam().rendered, GetParam().expected); }

using Names = std::vector<std::string>;

league::League CupWithTeams() {
  auto teams = std::make_shared<league::TeamMap>();
  teams->emplace("red", league::Team{"red", {"ann", "bob"}});
  teams->emplace("blue", league::Team{"blue", {}});
  auto wins = std::make_shared<league::WinMap>(league::WinMap{{"red", -2}, {"blue", 0}});
  return league::League("cup", std::move(teams), std::move(wins));
}

INSTANTIATE_TEST_SUITE_P(
    Values, RenderTest,
    ::testing::Values(
        RenderCase{"string as it is", Render(std::string("a b\t\"c\"")), "a b\t\"c\""},
        RenderCase{"empty string", Render(std::string()), ""},
        RenderCase{"non-ASCII bytes untouched", Render(std::string("\xC3\xA9\xFF")),
                   "\xC3\xA9\xFF"},
        RenderCase{"zero", Render(std::int64_t{0}), "0"},
        RenderCase{"negative integer", Render(std::int64_t{-42}), "-42"},
        RenderCase{"smallest integer", Render(std::numeric_limits<std::int64_t>::min()),
                   "-9223372036854775808"},
        RenderCase{"largest integer", Render(std::numeric_limits<std::int64_t>::max()),
                   "9223372036854775807"},
        RenderCase{"empty list", Render(Names{}), "[]"},
        RenderCase{"list keeps its order, empty element kept", Render(Names{"b", "", "a"}),
                   "[b  a]"},
        RenderCase{"missing list", Render(std::shared_ptr<Names>()), "[]"},
        RenderCase{"empty map", Render(league::WinMap{}), "map[]"},
        RenderCase{"missing map", Render(std::shared_ptr<league::WinMap>()), "map[]"},
        RenderCase{"map keys in byte order, prefix first",
                   Render(league::WinMap{{"b", 3}, {"ab", 2}, {"a", 1}, {"B", 0}}),
                   "map[B:0 a:1 ab:2 b:3]"},
        RenderCase{"keys above 0x7F sort after ASCII",
                   Render(league::WinMap{{"\xC3\xA9", 1}, {"z", 2}, {"\x7F", 3}}),
                   "map[z:2 \x7F:3 \xC3\xA9:1]"},
        RenderCase{"team with players", Render(league::Team{"red", {"ann", "bob"}}),
                   "{red [ann bob]}"},
        RenderCase{"team without players", Render(league::Team{"blue", {}}), "{blue []}"},
        RenderCase{"league with registered teams", Render(CupWithTeams()),
                   "{cup map[blue:{blue []} red:{red [ann bob]}] map[blue:0 red:-2]}"},
        RenderCase{"league with missing maps", Render(league::League("cup", nullptr, nullptr)),
                   "{cup map[] map[]}"}));

}  // namespace
}  // namespace app
