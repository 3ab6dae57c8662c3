// Measures, in one run on one pack: load time, snap and A* latency per mode (median and 95th
// percentile), follower step cost and memory per point; and writes the seeded pairs with our
// shortest-distance driving routes for compare_peers.py.
//
//   routing_figures [--pairs N] [--out DIR]

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/roads/geo.hpp"
#include "core/router/route_search.hpp"
#include "core/router/snapping.hpp"
#include "routing_sample.hpp"

namespace {

using namespace korvane;
using core::roads::TravelMode;
using Clock = std::chrono::steady_clock;

// Indexed by the TravelMode value cast from the loop counter, so the order must match the enum's
// values 0, 1, 2.
constexpr const char* mode_names[] = {"walking", "cycling", "driving"};

struct Spread {
  double median_ms = 0;
  double p95_ms = 0;
};

// Takes the samples by value because it sorts them. Picks index floor(q × (n − 1)): with 5 samples
// the median is index 2, and with 1000 the p95 is index 949.
Spread spread_of(std::vector<double> samples_ms) {
  std::sort(samples_ms.begin(), samples_ms.end());
  const auto at = [&](double q) { return samples_ms[static_cast<std::size_t>(q * static_cast<double>(samples_ms.size() - 1))]; };
  return {at(0.5), at(0.95)};
}

template <typename F>
double time_ms(F&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sums the byte sizes of the graph's arrays and its snap grid; each directed offset is counted as
// 4 bytes.
std::size_t graph_bytes(const core::roads::RoadGraph& g) {
  return g.points.size() * sizeof(g.points[0]) + g.edges.size() * sizeof(g.edges[0]) +
         g.nodes.size() * sizeof(g.nodes[0]) + g.directed.offsets.size() * 4 +
         g.directed.arcs.size() * sizeof(core::roads::Arc) + g.grid.memory_bytes();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t pair_count = 1000;
  std::filesystem::path out = "routing-figures";
  // Flags are read in pairs: an unknown flag is skipped together with its value, and a trailing
  // flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--pairs") == 0) {
      // std::stoul throws when the value is not a number.
      pair_count = std::stoul(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--out") == 0) {
      out = argv[i + 1];
    }
  }
  std::filesystem::create_directories(out);
  const auto pack = bench::default_pack_path();

  nlohmann::ordered_json figures;
  figures["pack"] = pack.filename().string();
  std::vector<double> loads;
  for (int i = 0; i < 5; ++i) {
    // Each loaded graph is discarded; only the median of the five times is reported.
    loads.push_back(time_ms([&] { bench::load_graph(pack); }));
  }
  figures["load_ms"] = spread_of(loads).median_ms;
  // Loaded once more, and kept for every measurement below.
  const core::roads::RoadGraph graph = bench::load_graph(pack);
  figures["edges"] = graph.edges.size();
  figures["nodes"] = graph.nodes.size();
  figures["points"] = graph.points.size();
  figures["graph_bytes_per_point"] = static_cast<double>(graph_bytes(graph)) / static_cast<double>(graph.points.size());
  // Estimated from the types alone: one coordinate and one double per route point.
  figures["follower_bytes_per_route_point"] = sizeof(core::Coordinate) + sizeof(double);

  const auto pairs = bench::od_pairs(graph, pair_count);
  figures["pairs"] = pairs.size();
  for (int m = 0; m < 3; ++m) {
    const auto mode = static_cast<TravelMode>(m);
    std::vector<double> snaps;
    std::vector<double> routes;
    std::size_t found = 0;
    for (const auto& pair : pairs) {
      // Snap from a point 30-40 m off the junction, as a user's click would be.
      snaps.push_back(time_ms([&] {
        core::router::snap_to_road(graph, pair.from.latitude + 0.0003, pair.from.longitude - 0.0002, mode);
      }));
      // found counts the pairs that returned a route; the timing covers the has_value test too.
      routes.push_back(time_ms([&] { found += core::router::find_route(graph, pair.from, pair.to, mode).has_value(); }));
    }
    const Spread snap = spread_of(snaps);
    const Spread route = spread_of(routes);
    figures["snap"][mode_names[m]] = {{"median_ms", snap.median_ms}, {"p95_ms", snap.p95_ms}};
    figures["astar"][mode_names[m]] = {{"median_ms", route.median_ms}, {"p95_ms", route.p95_ms}, {"routed", found}};
  }

  // Follower: one step of a looping drive along the first pair's route.
  {
    auto route = core::router::find_route(graph, pairs[0].from, pairs[0].to, TravelMode::driving);
    auto input = core::route::build_route_input(route->points, TravelMode::driving);
    input->completion = core::route::EndBehaviour::loop;
    core::route::RouteFollower follower(std::move(*input));
    constexpr int steps = 1'000'000;
    double sink = 0;
    const double total = time_ms([&] {
      for (int i = 0; i < steps; ++i) {
        // Adding each fix's latitude into sink keeps the calls from being dropped; sink is written
        // out only as a flag.
        sink += follower.advance(0, 100'000'000)->coordinate.latitude;
      }
    });
    // Milliseconds × 1e6 / steps gives nanoseconds per step, e.g. 25 ms over a million steps is 25
    // ns.
    figures["follower_step_ns"] = total * 1e6 / steps;
    figures["follower_sink"] = sink != 0;
  }

  // Shortest-distance driving routes for the comparison with other routers.
  std::ofstream pairs_csv(out / "pairs.csv");
  std::ofstream ours_csv(out / "korvane_shortest.csv");
  pairs_csv << "index,from_lat,from_lon,to_lat,to_lon\n";
  ours_csv << "index,distance_m,time_ms\n";
  std::vector<double> shortest_times;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& pair = pairs[i];
    pairs_csv << fmt::format("{},{:.7f},{:.7f},{:.7f},{:.7f}\n", i, pair.from.latitude, pair.from.longitude,
                             pair.to.latitude, pair.to.longitude);
    // Declared outside the timed lambda so that the result outlives it.
    std::expected<core::router::FoundRoute, core::router::RouteFailure> route;
    const double ms = time_ms([&] {
      // With the distance cost model the route's cost is written to the distance_m column.
      route = core::router::find_route(graph, pair.from, pair.to, TravelMode::driving, core::router::distance_cost_model());
    });
    shortest_times.push_back(ms);
    if (route) {
      ours_csv << fmt::format("{},{:.2f},{:.6f}\n", i, route->cost, ms);
    } else {
      // An unrouted pair leaves distance_m empty but keeps its row, so rows still line up with
      // pairs.csv by index.
      ours_csv << fmt::format("{},,{:.6f}\n", i, ms);
    }
  }
  const Spread shortest = spread_of(shortest_times);
  figures["shortest_driving"] = {{"median_ms", shortest.median_ms}, {"p95_ms", shortest.p95_ms}};
  // The same JSON goes to the file and to stdout.
  std::ofstream(out / "korvane.json") << figures.dump(2) << "\n";
  std::cout << figures.dump(2) << "\n";
  return 0;
}
