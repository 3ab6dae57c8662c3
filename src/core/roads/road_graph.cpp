/*
 * Builds the graph's adjacency and gives end points their node ids. Adjacency is built as
 * compressed sparse rows: arcs are counted per node, the counts become start offsets, and each arc
 * is placed at its node's next free position, so a node's arcs keep edge order. NodeInterner is a
 * linear-probing hash table keyed by a point's exact integers. RoadGraph keeps its both-ways
 * adjacency and its aids behind pointers, each built once on first use.
 */
#include "core/roads/road_graph.hpp"

#include <array>
#include <bit>
#include <mutex>

#include "core/roads/large_arrays.hpp"

namespace korvane::core::roads {
namespace {

template <bool honour_direction>
Adjacency build_adjacency(std::span<const RoadEdge> edges, std::uint32_t node_count) {
  const auto leaves_from = [](const RoadEdge& edge) {
    if constexpr (honour_direction) {
      return edge.from != edge.to && edge.direction != EdgeDirection::backward;
    }
    return true;
  };
  const auto leaves_to = [](const RoadEdge& edge) {
    if constexpr (honour_direction) {
      return edge.from != edge.to && edge.direction != EdgeDirection::forward;
    }
    return true;
  };

  Adjacency adjacency;
  reserve_for_filling(adjacency.offsets, std::size_t{node_count} + 1);
  // Each count goes one place ahead (node n's count in offsets[n + 1]), so the running sum below
  // leaves offsets[n] at node n's first arc. For example, edges 0→1 both ways and 1→2 forward over
  // three nodes give counts [0, 1, 2, 0] and offsets [0, 1, 3, 3].
  adjacency.offsets.assign(std::size_t{node_count} + 1, 0);
  for (const RoadEdge& edge : edges) {
    adjacency.offsets[edge.from + 1] += leaves_from(edge) ? 1 : 0;
    adjacency.offsets[edge.to + 1] += leaves_to(edge) ? 1 : 0;
  }
  for (std::size_t node = 0; node < node_count; ++node) {
    adjacency.offsets[node + 1] += adjacency.offsets[node];
  }
  reserve_for_filling(adjacency.arcs, adjacency.offsets[node_count]);
  adjacency.arcs.resize(adjacency.offsets[node_count]);
  // Holds each node's write position, starting at its offset; once all arcs are placed it has
  // reached the next node's offset.
  std::vector<std::uint32_t> next(adjacency.offsets.begin(), adjacency.offsets.end() - 1);
  for (std::uint32_t index = 0; index < edges.size(); ++index) {
    const RoadEdge& edge = edges[index];
    if (leaves_from(edge)) {
      adjacency.arcs[next[edge.from]++] = Arc{edge.to, index, edge.length_m, edge.road_class};
    }
    if (leaves_to(edge)) {
      adjacency.arcs[next[edge.to]++] = Arc{edge.from, index, edge.length_m, edge.road_class};
    }
  }
  return adjacency;
}

}  // namespace

Adjacency build_directed_adjacency(std::span<const RoadEdge> edges, std::uint32_t node_count) {
  return build_adjacency<true>(edges, node_count);
}

Adjacency build_both_ways_adjacency(std::span<const RoadEdge> edges, std::uint32_t node_count) {
  return build_adjacency<false>(edges, node_count);
}

NodeInterner::NodeInterner(std::size_t expected_nodes) {
  reserve_for_filling(nodes_, expected_nodes);
  allocate(expected_nodes);
}

void NodeInterner::allocate(std::size_t expected_nodes) {
  // The size is the smallest power of two, at least 16, that holds twice the expected count: 100
  // expected nodes give 256 slots.
  std::size_t size = 16;
  while (size < 2 * expected_nodes) {
    size *= 2;
  }
  slots_.clear();
  reserve_for_filling(slots_, size);
  slots_.resize(size);
  // Stores log2 of the size, so home_of keeps that many top bits of the product and always lands
  // inside the table.
  slot_bits_ = std::countr_zero(size);
}

std::size_t NodeInterner::home_of(PackPoint point) const {
  const std::uint64_t key = (std::uint64_t{static_cast<std::uint32_t>(point.lon)} << 32) |
                            static_cast<std::uint32_t>(point.lat);
  // Fibonacci hashing: the top bits of the product spread neighbouring points apart.
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - slot_bits_));
}

NodeInterner::Slot& NodeInterner::slot_for(PackPoint point) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = home_of(point);; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.id == empty || slot.point == point) {
      return slot;
    }
  }
}

std::uint32_t NodeInterner::intern_node(PackPoint point) {
  Slot& slot = slot_for(point);
  if (slot.id != empty) {
    return slot.id;
  }
  const auto id = static_cast<std::uint32_t>(nodes_.size());
  nodes_.push_back(point);
  slot = Slot{point, id};
  // Past half full, the table grows to at least twice the node count, and every node is placed
  // again under its existing id. For example, the ninth node in 16 slots grows the table to 32
  // slots.
  if (2 * nodes_.size() > slots_.size()) {
    allocate(nodes_.size());
    for (std::uint32_t known = 0; known < nodes_.size(); ++known) {
      slot_for(nodes_[known]) = Slot{nodes_[known], known};
    }
  }
  return id;
}

struct RoadGraph::LazyBothWays {
  std::once_flag once;
  Adjacency adjacency;
};

struct RoadGraph::Aids {
  std::array<std::once_flag, aid_slots> once;
  std::array<std::unique_ptr<GraphAid>, aid_slots> aids;
};

// std::once_flag cannot be moved, so keeping it behind unique_ptr is what lets the defaulted moves
// compile.
RoadGraph::RoadGraph() : both_ways_(std::make_unique<LazyBothWays>()), aids_(std::make_unique<Aids>()) {}
RoadGraph::RoadGraph(RoadGraph&&) noexcept = default;
RoadGraph& RoadGraph::operator=(RoadGraph&&) noexcept = default;
RoadGraph::~RoadGraph() = default;

const Adjacency& RoadGraph::both_ways() const {
  std::call_once(both_ways_->once, [this] {
    both_ways_->adjacency = build_both_ways_adjacency(edges, static_cast<std::uint32_t>(nodes.size()));
  });
  return both_ways_->adjacency;
}

GraphAid& RoadGraph::aid(std::size_t slot, const std::function<std::unique_ptr<GraphAid>()>& make) const {
  // A slot at or past aid_slots makes at() throw std::out_of_range before anything is built. If
  // make throws, the slot stays unbuilt and the next caller runs make again.
  std::call_once(aids_->once.at(slot), [&] { aids_->aids[slot] = make(); });
  return *aids_->aids[slot];
}

std::vector<Coordinate> RoadGraph::edge_points(std::uint32_t edge) const {
  const RoadEdge& road = edges[edge];
  std::vector<Coordinate> result;
  result.reserve(road.point_count);
  for (std::uint32_t i = 0; i < road.point_count; ++i) {
    result.push_back(point_coordinate(road.first_point + i));
  }
  return result;
}

}  // namespace korvane::core::roads
