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
  // Nodes of routable ways whose location the extract lacks, and the ways that have any: such
  // a way would become a straight chord past its missing points, so it is left out and counted.
  std::uint64_t missing_locations = 0;
  std::uint64_t ways_missing_locations = 0;
};

// The coordinate unit of OpenStreetMap locations: 1e-7 degree.
inline constexpr std::uint32_t osm_scale = 10'000'000;

// Reads the routable highways of an extract (.osm.pbf, .osm, .osm.bz2 ...): highways of a road
// class, not areas, and open to the public (access "no" or "private" closes a way unless a more
// specific tag, such as foot or motor_vehicle, opens it again). Ways with a node whose location
// is missing are left out and counted.
RoadWays read_road_ways(const std::filesystem::path& extract);

}  // namespace korvane::packbuild
