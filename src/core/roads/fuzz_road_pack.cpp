// libFuzzer target: the road pack reader on arbitrary bytes. Whatever it accepts must be a
// graph whose indices all stay in range.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/roads/pack_reader.hpp"

using namespace korvane::core::roads;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto header = check_fixed_header(bytes)) {
    (void)read_pack_header(*header, bytes);
  }
  auto graph = parse_road_pack(bytes);
  if (!graph) {
    return 0;
  }
  const auto node_count = static_cast<std::uint32_t>(graph->nodes.size());
  for (const RoadEdge& edge : graph->edges) {
    if (edge.from >= node_count || edge.to >= node_count || edge.point_count < 2 ||
        std::size_t{edge.first_point} + edge.point_count > graph->points.size()) {
      std::abort();
    }
  }
  for (const Adjacency* adjacency : {static_cast<const Adjacency*>(&graph->directed), &graph->both_ways()}) {
    for (const Arc& arc : adjacency->arcs) {
      if (arc.neighbour >= node_count || arc.edge >= graph->edges.size()) {
        std::abort();
      }
    }
  }
  return 0;
}
