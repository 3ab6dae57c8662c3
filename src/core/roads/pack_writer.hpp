#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/roads/road_graph.hpp"

namespace korvane::core::roads {

// One edge to write: its points in scale units and its line in the class table.
struct PackEdgeInput {
  std::vector<PackPoint> points;
  std::uint8_t class_index = 0;
  EdgeDirection direction = EdgeDirection::both_ways;
};

struct PackContents {
  std::string name;
  std::string source;
  std::string attribution;
  std::vector<std::string> class_table;  // one line per class, joined with "\n"
  std::uint32_t scale = 10'000'000;
  std::uint64_t osm_unix = 0;
  std::uint64_t built_unix = 0;
  std::vector<PackEdgeInput> edges;  // written in this order; the writer marks them Morton-ordered
};

// The bytes of a road pack holding `contents`, with bounds, counts and checksum derived from
// the edges. Refuses contents no reader would accept (too few points, oversized strings or body).
std::expected<std::vector<std::uint8_t>, std::string> encode_road_pack(const PackContents& contents);

}  // namespace korvane::core::roads
