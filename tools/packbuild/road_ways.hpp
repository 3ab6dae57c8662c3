#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/roads/road_graph.hpp"

namespace korvane::packbuild {

// One routable OpenStreetMap way: its nodes with their locations in 1e-7 degrees.
struct RoadWay {
  std::int64_t id = 0;
  std::uint8_t road_class = 0;
  core::roads::EdgeDirection direction = core::roads::EdgeDirection::both_ways;
  std::vector<std::int64_t> node_ids;
  std::vector<core::roads::PackPoint> points;
};

struct RoadWays {
  std::vector<RoadWay> ways;    // in file order
  std::uint64_t newest_unix = 0;  // the newest object timestamp of the extract
};

// The coordinate unit of OpenStreetMap locations: 1e-7 degree.
inline constexpr std::uint32_t osm_scale = 10'000'000;

// Reads the routable highways of an extract (.osm.pbf, .osm, .osm.bz2 ...). Ways with a node
// whose location is missing keep the part of them that is known.
RoadWays read_road_ways(const std::filesystem::path& extract);

}  // namespace korvane::packbuild
