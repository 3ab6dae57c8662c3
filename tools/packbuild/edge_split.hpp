#pragma once

#include <cstdint>
#include <string>

#include "core/roads/pack_writer.hpp"
#include "road_ways.hpp"

namespace korvane::packbuild {

struct PackStrings {
  std::string name;
  std::string source;
  std::string attribution;
  std::uint64_t osm_unix = 0;
  std::uint64_t built_unix = 0;
};

// Turns routable ways into pack edges: each way is cut at every junction (a location that
// two ways share, or that one way passes twice), a piece that starts and ends at one place is
// cut in two, and the edges are put into Morton order of their first points. The class table
// lists every road class in id order.
core::roads::PackContents split_into_edges(const RoadWays& roads, const PackStrings& strings);

// Interleaves the bits of x (even bits) and y (odd bits).
std::uint64_t morton_code(std::uint32_t x, std::uint32_t y);

}  // namespace korvane::packbuild
