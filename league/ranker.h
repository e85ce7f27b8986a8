// The interface of anything that can rank team names.
//
// `listing::RankPrinter` depends on this interface only; `League` is the
// program's implementation of it.

#pragma once

#include <string>
#include <vector>

namespace league {

// Produces an ordered list of team names.
class Ranker {
 public:
  virtual ~Ranker() = default;

  // Returns a new list of team names in ranking order. The list belongs to the
  // caller; the ranker itself is never changed by the call.
  [[nodiscard]] virtual std::vector<std::string> Ranking() const = 0;

 protected:
  Ranker() = default;
  Ranker(const Ranker&) = default;
  Ranker(Ranker&&) = default;
  Ranker& operator=(const Ranker&) = default;
  Ranker& operator=(Ranker&&) = default;
};

}  // namespace league
