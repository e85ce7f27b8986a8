/*
 * Fills two newly made maps and moves both pointers into the returned league, which leaves it
 * their sole owner.
 */
#include "app/sample_league.h"

#include <memory>
#include <utility>

namespace app {

league::League SampleLeague() {
  auto teams = std::make_shared<league::TeamMap>();
  auto wins = std::make_shared<league::WinMap>();
  wins->emplace("first", 1);
  wins->emplace("second", 2);
  wins->emplace("third", 6);
  wins->emplace("fourth", 3);
  wins->emplace("fifth", 4);
  return {"newLeague", std::move(teams), std::move(wins)};
}

}  // namespace app
