#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/coordinate.hpp"
#include "core/roads/snap_grid.hpp"

namespace korvane::core::roads {

// The checked header of a road pack as the rest of the system sees it.
struct PackHeader {
  std::string name;
  std::string source;
  std::string attribution;
  double min_lon = 0;  // bounds in degrees
  double min_lat = 0;
  double max_lon = 0;
  double max_lat = 0;
  std::uint64_t osm_unix = 0;
  std::uint64_t built_unix = 0;
  std::uint32_t edge_count = 0;
  std::uint32_t node_count = 0;
  std::uint32_t point_count = 0;
};

// A point as a pack stores it: integers in 1/scale degree, longitude first.
struct PackPoint {
  std::int32_t lon = 0;
  std::int32_t lat = 0;
  friend bool operator==(PackPoint, PackPoint) = default;
};

enum class EdgeDirection : std::uint8_t {
  both_ways = 0,
  forward = 1,   // only from `from` towards `to`
  backward = 2,  // only from `to` towards `from`
};

struct RoadEdge {
  std::uint32_t first_point = 0;
  std::uint32_t point_count = 0;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  float length_m = 0;
  std::uint8_t road_class = 0;
  EdgeDirection direction = EdgeDirection::both_ways;
};

// What a search reads per arc, in one 16-byte record: the edge's class and length travel with
// the arc, so a search never looks the edge up while it expands a node.
struct Arc {
  std::uint32_t neighbour;
  std::uint32_t edge;
  float length_m;
  std::uint8_t road_class;
};

// Compressed sparse rows: the arcs leaving node n are arcs[offsets[n] .. offsets[n + 1]).
struct Adjacency {
  std::vector<std::uint32_t> offsets;
  std::vector<Arc> arcs;

  std::span<const Arc> leaving(std::uint32_t node) const {
    return std::span(arcs).subspan(offsets[node], offsets[node + 1] - offsets[node]);
  }
};

// Arcs that honour one-way edges; edges whose two ends are one node add none.
Adjacency build_directed_adjacency(std::span<const RoadEdge> edges, std::uint32_t node_count);

// Every edge both ways whatever its direction; an edge from a node to itself gives that node
// two arcs back to itself.
Adjacency build_both_ways_adjacency(std::span<const RoadEdge> edges, std::uint32_t node_count);

// Gives each distinct end point (by its exact integers) the next node id. An open-addressing
// table of points and their ids, sized from the expected count so that a pack's end points never
// make it grow; it still grows when a pack holds more than it declared.
class NodeInterner {
 public:
  explicit NodeInterner(std::size_t expected_nodes);
  std::uint32_t intern_node(PackPoint point);
  // Starts loading the table's memory where the point belongs, for a call of intern_node soon
  // after: lookups of a large pack are otherwise one cache miss each.
  void prefetch(PackPoint point) const { __builtin_prefetch(&slots_[home_of(point)]); }
  std::vector<PackPoint> take_nodes() { return std::move(nodes_); }
  std::size_t node_count() const { return nodes_.size(); }

 private:
  static constexpr std::uint32_t empty = 0xFFFF'FFFF;
  struct Slot {
    PackPoint point;
    std::uint32_t id = empty;
  };

  void allocate(std::size_t expected_nodes);
  std::size_t home_of(PackPoint point) const;
  // The slot that holds the point, or the empty slot where it belongs.
  Slot& slot_for(PackPoint point);

  std::vector<Slot> slots_;  // a power of two in size, at most half full
  int slot_bits_ = 0;
  std::vector<PackPoint> nodes_;
};

// Something a search derives from a graph and keeps with it, such as landmark distances. A
// graph destroys its aids before its own data, so an aid still working on that data in the
// background stops and joins its work in its destructor.
class GraphAid {
 public:
  virtual ~GraphAid() = default;
};

// One opened road pack, read-only once built, shared by any number of searches.
class RoadGraph {
 public:
  RoadGraph();
  RoadGraph(RoadGraph&&) noexcept;
  RoadGraph& operator=(RoadGraph&&) noexcept;
  ~RoadGraph();

  PackHeader header;
  std::vector<PackPoint> points;
  std::vector<RoadEdge> edges;
  std::vector<PackPoint> nodes;
  Adjacency directed;
  double scale = 1;
  std::uint32_t classes_present = 0;  // bit c set when some edge has road class c
  SnapGrid grid;

  // Built by the first caller; callers that arrive meanwhile wait for that build.
  const Adjacency& both_ways() const;

  Coordinate point_coordinate(std::uint32_t point_index) const { return to_coordinate(points[point_index]); }
  Coordinate node_coordinate(std::uint32_t node) const { return to_coordinate(nodes[node]); }
  Coordinate to_coordinate(PackPoint point) const { return Coordinate{point.lat / scale, point.lon / scale}; }

  // The edge's points in degrees, latitude first.
  std::vector<Coordinate> edge_points(std::uint32_t edge) const;

  static constexpr std::size_t aid_slots = 4;
  // The aid kept in `slot` (below `aid_slots`), made by `make` on the first call for that slot;
  // callers that arrive meanwhile wait for it. `make` should return quickly.
  GraphAid& aid(std::size_t slot, const std::function<std::unique_ptr<GraphAid>()>& make) const;

 private:
  struct LazyBothWays;
  struct Aids;
  std::unique_ptr<LazyBothWays> both_ways_;
  std::unique_ptr<Aids> aids_;  // last: destroyed first, while the data they use is still here
};

}  // namespace korvane::core::roads
