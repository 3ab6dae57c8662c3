// Throughput of the routing engine on the Neubrandenburg pack (Google Benchmark). The latency
// distribution per query and the peer comparison are in routing_figures and compare_peers.py.

#include <benchmark/benchmark.h>

#include "core/router/route_search.hpp"
#include "core/router/snapping.hpp"
#include "routing_sample.hpp"

namespace {

using namespace korvane;
using core::roads::TravelMode;

const core::roads::RoadGraph& graph() {
  // Loaded on first use and shared by all benchmarks, so pack loading stays out of every timing
  // but BM_LoadPack's.
  static const core::roads::RoadGraph loaded = bench::load_graph(bench::default_pack_path());
  return loaded;
}

const std::vector<bench::OdPair>& pairs() {
  // Uses the default seed, so every run routes the same 1000 pairs.
  static const std::vector<bench::OdPair> sample = bench::od_pairs(graph(), 1000);
  return sample;
}

void BM_LoadPack(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench::load_graph(bench::default_pack_path()));
  }
}
BENCHMARK(BM_LoadPack)->Unit(benchmark::kMillisecond);

void BM_Snap(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    // Cycles through the pairs, wrapping at the end, so iterations query different places.
    const auto& pair = pairs()[i++ % pairs().size()];
    // The offset moves the point off the junction, so the snap searches for the nearest road
    // instead of starting on a node.
    benchmark::DoNotOptimize(core::router::snap_to_road(graph(), pair.from.latitude + 0.0003,
                                                        pair.from.longitude - 0.0002, TravelMode::driving));
  }
}
BENCHMARK(BM_Snap);

void BM_Route(benchmark::State& state) {
  // Arguments 0, 1 and 2 are cast to the mode; routing_figures names them walking, cycling and
  // driving in that order.
  const auto mode = static_cast<TravelMode>(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& pair = pairs()[i++ % pairs().size()];
    benchmark::DoNotOptimize(core::router::find_route(graph(), pair.from, pair.to, mode));
  }
}
BENCHMARK(BM_Route)->Arg(0)->Arg(1)->Arg(2)->ArgName("mode")->Unit(benchmark::kMicrosecond);

void BM_FollowerStep(benchmark::State& state) {
  auto route = core::router::find_route(graph(), pairs()[0].from, pairs()[0].to, TravelMode::driving);
  auto input = core::route::build_route_input(route->points, TravelMode::driving);
  // Looping completion lets the repeated advances keep running along the route instead of stopping
  // at its last point.
  input->completion = core::route::EndBehaviour::loop;
  core::route::RouteFollower follower(std::move(*input));
  for (auto _ : state) {
    benchmark::DoNotOptimize(follower.advance(0, 100'000'000));
  }
}
BENCHMARK(BM_FollowerStep);

}  // namespace
