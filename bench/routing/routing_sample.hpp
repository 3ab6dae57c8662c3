#pragma once

// The fixed, seeded sample the routing benchmarks and the peer comparison share: the
// Neubrandenburg pack and origin-destination pairs placed on junctions of the driving network,
// so that every router snaps them to the same place.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/roads/pack_reader.hpp"
#include "core/roads/road_class.hpp"
#include "core/route/route_follower.hpp"

namespace korvane::bench {

inline std::filesystem::path default_pack_path() {
  if (const char* path = std::getenv("KORVANE_BENCH_PACK")) {
    return path;
  }
  return std::filesystem::path(KORVANE_BINARY_DIR) / "fixtures" / "roads" / "neubrandenburg.rgraph";
}

inline core::roads::RoadGraph load_graph(const std::filesystem::path& path) {
  auto graph = core::roads::read_road_pack(path, core::roads::SnapGridBuild::alongside);
  if (!graph) {
    throw std::runtime_error(graph.error().text());
  }
  return std::move(*graph);
}

struct OdPair {
  core::Coordinate from;
  core::Coordinate to;
};

// `count` pairs of distinct junctions (nodes with at least three driving arcs), drawn with a
// fixed seed.
inline std::vector<OdPair> od_pairs(const core::roads::RoadGraph& graph, std::size_t count, std::uint64_t seed = 42) {
  std::vector<std::uint32_t> junctions;
  std::vector<std::uint32_t> degree(graph.nodes.size(), 0);
  for (const auto& edge : graph.edges) {
    if (core::roads::mode_allows_class(core::roads::TravelMode::driving, edge.road_class) && edge.from != edge.to) {
      ++degree[edge.from];
      ++degree[edge.to];
    }
  }
  for (std::uint32_t node = 0; node < degree.size(); ++node) {
    if (degree[node] >= 3) {
      junctions.push_back(node);
    }
  }
  std::vector<OdPair> pairs;
  std::uint64_t draw = seed << 32;
  const auto pick = [&] {
    const double u = core::route::unit_noise(draw++);
    return junctions[static_cast<std::size_t>(u * static_cast<double>(junctions.size()))];
  };
  while (pairs.size() < count) {
    const std::uint32_t a = pick();
    const std::uint32_t b = pick();
    if (a != b) {
      pairs.push_back({graph.node_coordinate(a), graph.node_coordinate(b)});
    }
  }
  return pairs;
}

}  // namespace korvane::bench
