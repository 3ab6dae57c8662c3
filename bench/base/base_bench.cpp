#include <benchmark/benchmark.h>

#include "base/log/filter.hpp"
#include "base/number_format.hpp"

namespace {

void BM_FormatPlainDecimal(benchmark::State& state) {
  double value = 48.858370;
  for (auto _ : state) {
    benchmark::DoNotOptimize(korvane::base::format_plain_decimal(value));
    value += 1e-6;
  }
}
BENCHMARK(BM_FormatPlainDecimal);

// The filter decides for every log call site, so it must stay cheap.
void BM_LogFilterDecision(benchmark::State& state) {
  const auto filter = korvane::base::log::Filter::default_filter();
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.enabled(korvane::base::log::Level::debug, "korvane_core::session"));
  }
}
BENCHMARK(BM_LogFilterDecision);

}  // namespace
