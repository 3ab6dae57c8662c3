/*
 * Cuts routable ways into pack edges in three passes. First it numbers every distinct location and
 * counts how often each is used. Then it cuts each way wherever an interior point's location is
 * used at least twice, and splits closed pieces in two. Finally it sorts the edges by the Morton
 * code of their first point, taken relative to the lowest longitude and latitude over all edge
 * points, and packs them with the strings and class table into PackContents.
 */
#include "edge_split.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "core/roads/road_class.hpp"
#include "core/roads/road_graph.hpp"

namespace korvane::packbuild {
namespace {

using core::roads::PackEdgeInput;
using core::roads::PackPoint;

// Spreads the 32 bits of value over the even bit positions of a 64-bit word: each step moves half
// of the remaining bit groups apart and masks off the rest, so bit k ends at bit 2k. Example: 0b11
// becomes 0b0101.
std::uint64_t spread_bits(std::uint32_t value) {
  std::uint64_t x = value;
  x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
  x = (x | (x << 8)) & 0x00FF00FF00FF00FFull;
  x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0Full;
  x = (x | (x << 2)) & 0x3333333333333333ull;
  x = (x | (x << 1)) & 0x5555555555555555ull;
  return x;
}

// An edge with its sort key; morton stays 0 until every edge exists, because it needs the minimum
// over all points.
struct SortableEdge {
  std::uint64_t morton;
  std::int64_t way_id;
  std::uint32_t piece;
  PackEdgeInput edge;
};

}  // namespace

std::uint64_t morton_code(std::uint32_t x, std::uint32_t y) { return spread_bits(x) | (spread_bits(y) << 1); }

core::roads::PackContents split_into_edges(const RoadWays& roads, const PackStrings& strings) {
  // Each way's points without consecutive repeats, each with the number of its location, and
  // how often each location is used. Locations are numbered through a flat table: a node-based
  // map of millions of locations spends most of its time in cache misses.
  std::vector<std::vector<PackPoint>> ways_points;
  std::vector<std::vector<std::uint32_t>> ways_locations;
  ways_points.reserve(roads.ways.size());
  ways_locations.reserve(roads.ways.size());
  std::size_t point_count = 0;
  for (const RoadWay& way : roads.ways) {
    point_count += way.points.size();
  }
  core::roads::NodeInterner locations(point_count / 2);
  // uses[n] counts how often location n appears across all kept ways after consecutive repeats are
  // dropped, so a closed way's start location counts twice.
  std::vector<std::uint32_t> uses;
  for (const RoadWay& way : roads.ways) {
    std::vector<PackPoint> points;
    for (PackPoint point : way.points) {
      if (points.empty() || !(points.back() == point)) {
        points.push_back(point);
      }
    }
    std::vector<std::uint32_t> numbers;
    numbers.reserve(points.size());
    for (PackPoint point : points) {
      const std::uint32_t number = locations.intern_node(point);
      // Relies on intern_node handing out numbers 0, 1, 2 ... in first-seen order, so a new
      // location's number equals uses.size().
      if (number == uses.size()) {
        uses.push_back(0);
      }
      ++uses[number];
      numbers.push_back(number);
    }
    ways_points.push_back(std::move(points));
    ways_locations.push_back(std::move(numbers));
  }

  std::vector<SortableEdge> edges;
  const auto add_piece = [&](const RoadWay& way, std::uint32_t& piece, std::vector<PackPoint> points) {
    if (points.front() == points.back()) {
      // A piece that closes on itself becomes two edges meeting at its middle point.
      const std::size_t middle = points.size() / 2;
      // For the loop 7-8-9-7 the middle is 2: the first edge keeps 7-8-9 and the second takes 9-7.
      std::vector<PackPoint> second(points.begin() + static_cast<std::ptrdiff_t>(middle), points.end());
      points.resize(middle + 1);
      edges.push_back({0, way.id, piece++, PackEdgeInput{std::move(points), way.road_class, way.direction}});
      edges.push_back({0, way.id, piece++, PackEdgeInput{std::move(second), way.road_class, way.direction}});
      return;
    }
    edges.push_back({0, way.id, piece++, PackEdgeInput{std::move(points), way.road_class, way.direction}});
  };
  for (std::size_t w = 0; w < roads.ways.size(); ++w) {
    const std::vector<PackPoint>& points = ways_points[w];
    // A way whose points all collapse to one location has nothing to cut.
    if (points.size() < 2) {
      continue;
    }
    std::uint32_t piece = 0;
    std::size_t start = 0;
    for (std::size_t i = 1; i < points.size(); ++i) {
      // An interior point whose location is used twice or more ends one piece and starts the next;
      // the first point is never tested. Example: way 1-2-3 crossed at 2 gives pieces 1-2 and 2-3.
      if (i + 1 == points.size() || uses[ways_locations[w][i]] >= 2) {
        add_piece(roads.ways[w], piece,
                  std::vector<PackPoint>(points.begin() + static_cast<std::ptrdiff_t>(start),
                                         points.begin() + static_cast<std::ptrdiff_t>(i) + 1));
        start = i;
      }
    }
  }

  std::int32_t min_lon = std::numeric_limits<std::int32_t>::max();
  std::int32_t min_lat = std::numeric_limits<std::int32_t>::max();
  for (const SortableEdge& edge : edges) {
    for (PackPoint point : edge.edge.points) {
      min_lon = std::min(min_lon, point.lon);
      min_lat = std::min(min_lat, point.lat);
    }
  }
  for (SortableEdge& edge : edges) {
    const PackPoint first = edge.edge.points.front();
    // Subtracting in 64 bits avoids int32 overflow, and the difference of two int32 values always
    // fits in uint32.
    edge.morton = morton_code(static_cast<std::uint32_t>(std::int64_t{first.lon} - min_lon),
                              static_cast<std::uint32_t>(std::int64_t{first.lat} - min_lat));
  }
  // Ties are broken by way id and piece, so the order is fully determined even though std::sort is
  // not stable.
  std::sort(edges.begin(), edges.end(), [](const SortableEdge& a, const SortableEdge& b) {
    return std::tie(a.morton, a.way_id, a.piece) < std::tie(b.morton, b.way_id, b.piece);
  });

  core::roads::PackContents contents;
  contents.name = strings.name;
  contents.source = strings.source;
  contents.attribution = strings.attribution;
  contents.scale = osm_scale;
  contents.osm_unix = strings.osm_unix;
  contents.built_unix = strings.built_unix;
  // One name for each id below other_road_class, so an edge's class id indexes this table.
  for (std::uint8_t id = 0; id < core::roads::other_road_class; ++id) {
    contents.class_table.emplace_back(core::roads::road_class_name(id));
  }
  contents.edges.reserve(edges.size());
  for (SortableEdge& edge : edges) {
    contents.edges.push_back(std::move(edge.edge));
  }
  return contents;
}

}  // namespace korvane::packbuild
