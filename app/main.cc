// The program's run: build the sample league, record one match, print the
// league, its ranking, and the ranking once more one name per line, then close
// standard output, whose close may be the first to report a failed write.

#include <unistd.h>

#include <cstdlib>

#include "app/render.h"
#include "app/report.h"
#include "app/sample_league.h"
#include "listing/rank_printer.h"
#include "listing/test_writer.h"
#include "listing/write_all.h"

int main() {
  league::League league = app::SampleLeague();
  league.MatchResult("third", 2, "second", 1);

  if (const auto error = app::WriteLine(app::Render(league))) {
    return app::ReportWriteError(error);
  }
  if (const auto error = app::WriteLine(app::Render(league.Ranking()))) {
    return app::ReportWriteError(error);
  }
  listing::testWriter writer;
  if (const auto error = listing::RankPrinter(league, writer)) {
    return app::ReportWriteError(error);
  }
  if (const auto error = listing::Close(STDOUT_FILENO)) {
    return app::ReportWriteError(error);
  }
  return EXIT_SUCCESS;
}
