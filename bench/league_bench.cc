// Benchmarks of the program's work: ranking leagues of growing size, printing
// a ranking into a sink that discards it, and rendering the first report line.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/render.h"
#include "app/sample_league.h"
#include "league/league.h"
#include "listing/byte_sink.h"
#include "listing/rank_printer.h"

namespace {

// A league of `size` unregistered teams with distinct, shuffled win counts.
league::League LeagueOfSize(std::int64_t size) {
  auto wins = std::make_shared<league::WinMap>();
  wins->reserve(static_cast<std::size_t>(size));
  constexpr std::int64_t kStride = 7919;  // a prime: i * kStride % size visits every count once
  for (std::int64_t i = 0; i < size; ++i) {
    wins->emplace("team" + std::to_string(i), i * kStride % size);
  }
  return league::League("bench", std::make_shared<league::TeamMap>(), std::move(wins));
}

// A byte sink that takes everything and keeps nothing.
class DiscardingSink final : public listing::ByteSink {
 public:
  listing::WriteResult Write(std::string_view bs) override {
    benchmark::DoNotOptimize(bs.data());
    return {bs.size(), {}};
  }
};

void BM_Ranking(benchmark::State& state) {
  const league::League league = LeagueOfSize(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(league.Ranking());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Ranking)->RangeMultiplier(8)->Range(8, 1 << 20)->Complexity(benchmark::oNLogN);

void BM_RankPrinter(benchmark::State& state) {
  const league::League league = LeagueOfSize(state.range(0));
  DiscardingSink sink;
  for (auto _ : state) {
    benchmark::DoNotOptimize(listing::RankPrinter(league, sink));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RankPrinter)->RangeMultiplier(8)->Range(8, 1 << 15)->Complexity(benchmark::oNLogN);

void BM_RenderFirstReportLine(benchmark::State& state) {
  league::League league = app::SampleLeague();
  league.MatchResult("third", 2, "second", 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(app::Render(league));
  }
}
BENCHMARK(BM_RenderFirstReportLine);

}  // namespace

BENCHMARK_MAIN();
