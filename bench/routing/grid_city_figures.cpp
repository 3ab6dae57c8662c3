// Road graphs at scale, on a pack built from grid_city_osm's output (or any pack): the time to
// read the pack and to build its snapping grid, one after the other and side by side (as the
// application opens a pack; both grids must be equal), and per mode the time to compute the landmark
// distances, the snap latency and A* (with its landmarks) against a plain Dijkstra search on the
// same seeded pairs. Every pair must cost the same both ways and
// each mode must route some pairs; a failure is reported and fails the run, which is how the
// build's smoke test uses it. The landmarks are computed only within the process's landmark
// memory budget (a quarter of the memory available); `landmark_budget` gives its figures, and
// each mode's `landmarks` the memory computing them takes at its peak and whether they were
// computed. `--memory-available MIB` makes the budget read that figure in place of the
// machine's, to see graphs past the budget without building them.
//
//   grid_city_figures <pack> [--pairs N] [--loads N] [--memory-available MIB]

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/roads/pack_reader.hpp"
#include "core/roads/snap_grid.hpp"
#include "core/router/landmarks.hpp"
#include "core/router/memory_budget.hpp"
#include "core/router/route_search.hpp"
#include "core/router/snapping.hpp"
#include "plain_search.hpp"
#include "routing_sample.hpp"

namespace {

using namespace korvane;
using core::roads::TravelMode;
using Clock = std::chrono::steady_clock;

constexpr const char* mode_names[] = {"walking", "cycling", "driving"};
constexpr std::uint64_t mib = 1024 * 1024;

// Wall time and the process's CPU time (all its threads: loading spreads over cores) of one
// piece of work. On a shared machine the CPU time shows the work itself; the wall time adds the
// waits for a core.
struct Timing {
  double wall_ms = 0;
  double cpu_ms = 0;
};

double process_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

template <typename F>
Timing timed(F&& work) {
  const double cpu_start = process_cpu_ms();
  const auto start = Clock::now();
  work();
  return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), process_cpu_ms() - cpu_start};
}

double quantile(std::vector<double> samples, double q) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
}

nlohmann::ordered_json spread(const std::vector<Timing>& samples) {
  std::vector<double> wall;
  std::vector<double> cpu;
  for (const Timing& t : samples) {
    wall.push_back(t.wall_ms);
    cpu.push_back(t.cpu_ms);
  }
  return {{"median_ms", quantile(wall, 0.5)},
          {"p95_ms", quantile(wall, 0.95)},
          {"cpu_median_ms", quantile(cpu, 0.5)},
          {"cpu_p95_ms", quantile(cpu, 0.95)}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: grid_city_figures <pack> [--pairs N] [--loads N] [--memory-available MIB]\n";
    return 2;
  }
  const std::filesystem::path pack = argv[1];
  std::size_t pair_count = 200;
  int loads = 3;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--pairs") == 0) {
      pair_count = std::max<std::size_t>(1, std::stoul(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--loads") == 0) {
      loads = std::max(1, std::stoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--memory-available") == 0) {
      const std::uint64_t bytes = std::stoull(argv[i + 1]) * mib;
      core::router::landmark_budget().read_available_with([bytes] { return std::optional(bytes); });
    }
  }

  nlohmann::ordered_json figures;
  std::vector<Timing> reads;
  std::vector<Timing> grids;
  std::vector<Timing> opens;
  core::roads::RoadGraph graph;
  for (int i = 0; i < loads; ++i) {
    std::expected<core::roads::RoadGraph, core::roads::RoadPackError> read;
    reads.push_back(timed([&] { read = core::roads::read_road_pack(pack); }));
    if (!read) {
      std::cerr << "grid_city_figures: " << read.error().text() << "\n";
      return 1;
    }
    core::roads::SnapGrid grid;
    grids.push_back(timed([&] { grid = core::roads::build_snap_grid(*read); }));
    read.value() = {};
    // As the application opens a pack: the grid built while the edges are linked.
    opens.push_back(timed([&] { read = core::roads::read_road_pack(pack, core::roads::SnapGridBuild::alongside); }));
    if (!read || read->grid.cells != grid.cells || read->grid.offsets != grid.offsets ||
        read->grid.entries != grid.entries) {
      std::cerr << "grid_city_figures: the grid built alongside differs from the one built after reading\n";
      return 1;
    }
    graph = std::move(*read);
  }
  figures["edges"] = graph.edges.size();
  figures["nodes"] = graph.nodes.size();
  figures["read"] = spread(reads);
  figures["grid"] = spread(grids);
  figures["read_with_grid"] = spread(opens);

  const auto pairs = bench::od_pairs(graph, pair_count);
  bench::PlainSearch plain;
  std::size_t mismatches = 0;
  for (int m = 0; m < 3; ++m) {
    const auto mode = static_cast<TravelMode>(m);
    const auto& costs = core::router::mode_cost_model(mode);
    std::vector<Timing> snaps;
    std::vector<Timing> astar;
    std::vector<Timing> dijkstra;
    std::size_t routed = 0;
    // On a large graph the first search starts the landmarks in the background; the figures
    // are those of the searches once they are ready.
    const core::router::Landmarks* landmarks = nullptr;
    const Timing landmark_time = timed([&] { landmarks = core::router::wait_for_landmarks(graph, mode); });
    const bool directed = mode != TravelMode::walking;
    const auto& arcs = directed ? graph.directed : graph.both_ways();
    figures["landmarks"][mode_names[m]] = {
        {"computed", landmarks != nullptr},
        {"wall_ms", landmark_time.wall_ms},
        {"mib", landmarks ? static_cast<double>(landmarks->memory_bytes()) / mib : 0.0},
        {"computing_mib",
         static_cast<double>(core::router::Landmarks::computing_bytes({arcs.offsets, arcs.arcs}, directed)) / mib}};
    for (const auto& pair : pairs) {
      snaps.push_back(timed([&] {
        core::router::snap_to_road(graph, pair.from.latitude + 0.0003, pair.from.longitude - 0.0002, mode);
      }));
      std::expected<core::router::FoundRoute, core::router::RouteFailure> found;
      astar.push_back(timed([&] { found = core::router::find_route(graph, pair.from, pair.to, mode); }));
      std::optional<double> reference;
      dijkstra.push_back(timed([&] { reference = plain.cost(graph, pair.from, pair.to, mode, costs); }));
      const bool same = found ? reference && std::abs(found->cost - *reference) <= 1e-6 * *reference + 1e-9
                              : !reference;
      if (!same) {
        ++mismatches;
        std::cerr << "grid_city_figures: " << mode_names[m] << " pair " << pair.from.latitude << ","
                  << pair.from.longitude << " -> " << pair.to.latitude << "," << pair.to.longitude << ": A* "
                  << (found ? std::to_string(found->cost) : "none") << ", Dijkstra "
                  << (reference ? std::to_string(*reference) : "none") << "\n";
      }
      routed += found.has_value();
    }
    if (routed == 0) {
      ++mismatches;
      std::cerr << "grid_city_figures: no " << mode_names[m] << " pair was routed\n";
    }
    figures["snap"][mode_names[m]] = spread(snaps);
    figures["astar"][mode_names[m]] = spread(astar);
    figures["astar"][mode_names[m]]["routed"] = routed;
    figures["dijkstra"][mode_names[m]] = spread(dijkstra);
  }
  const auto budget = core::router::landmark_budget().figures();
  figures["landmark_budget"] = {{"memory_available_mib", static_cast<double>(budget.available) / mib},
                                {"limit_mib", static_cast<double>(budget.limit) / mib},
                                {"held_mib", static_cast<double>(budget.reserved) / mib}};
  figures["pairs"] = pairs.size();
  figures["cost_mismatches"] = mismatches;
  std::cout << figures.dump(2) << "\n";
  return mismatches == 0 ? 0 : 1;
}
