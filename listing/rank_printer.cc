/*
 * Walks one copy of the ranking, putting the line feed before each name except the first.
 */
#include "listing/rank_printer.h"

#include <string>
#include <vector>

namespace listing {

std::error_code RankPrinter(const league::Ranker& ranker, ByteSink& writer) {
  const std::vector<std::string> names = ranker.Ranking();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (const WriteResult result = writer.Write("\n"); result.error) {
        return result.error;
      }
    }
    // Only the error decides: an empty name yields a count of 0 and still passes.
    if (const WriteResult result = writer.Write(names[i]); result.error) {
      return result.error;
    }
  }
  return {};
}

}  // namespace listing
