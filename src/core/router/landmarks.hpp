#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "core/roads/road_graph.hpp"
#include "core/roads/travel_mode.hpp"
#include "core/router/route_search.hpp"

namespace korvane::core::router {

// Landmark distances (the "ALT" lower bound): for a few landmark nodes far apart, the cheapest
// cost from each landmark to every node and, where one-way streets make costs differ by
// direction, from every node to each landmark, under one cost model. By the triangle inequality
// d(v, t) >= d(L, t) - d(L, v) and d(v, t) >= d(v, L) - d(t, L); the largest of these bounds a
// search's remaining cost far more tightly than the straight-line distance, above all on street
// grids, where the straight line undercuts every route. Costs are kept in 16 bits, in steps of
// 1/65,534 of the largest: twice the landmarks in the memory of single precision, for a bound
// that gives away two steps (metres on a city, tens of metres on a country).
class Landmarks {
 public:
  static constexpr std::size_t count = 16;

  // A graph's arcs for a mode, as compressed rows (see `roads::Adjacency`).
  struct Arcs {
    std::span<const std::uint32_t> offsets;
    std::span<const roads::Arc> arcs;
  };

  // The landmarks of `arcs` (the graph's arcs for the mode: one-way streets honoured when
  // `directed`) under `costs`, or none when `stop` was raised meanwhile. Each landmark is the
  // node whose cost from the nearest landmark chosen so far is the largest; the first is the
  // node farthest from the middle of the graph (`nodes` are the node positions).
  static std::optional<Landmarks> compute(Arcs arcs, std::span<const roads::PackPoint> nodes, TravelMode mode,
                                          const CostModel& costs, bool directed, const std::atomic<bool>& stop);

  // The memory `compute` takes at most while it works on `arcs` (its queues by estimate), and
  // what the landmarks of `node_count` nodes keep once computed.
  static std::uint64_t computing_bytes(Arcs arcs, bool directed);
  static std::uint64_t kept_bytes(std::uint64_t node_count, bool directed) {
    return node_count * (directed ? 2 : 1) * count * sizeof(std::uint16_t);
  }

  // A node's landmark costs, taken once per search for the node it heads to.
  struct Target {
    std::array<std::int32_t, count> from_landmark;
    std::array<std::int32_t, count> to_landmark;
  };
  Target target(std::uint32_t node) const {
    Target target;
    const std::uint16_t* steps = record(node);
    std::copy_n(steps, count, target.from_landmark.begin());
    std::copy_n(directed_ ? steps + count : steps, count, target.to_landmark.begin());
    return target;
  }

  // A lower bound on the cheapest cost from `node` to the target. A landmark that reaches one
  // of the two but not the other gives a large bound; it holds, as no path joins them.
  double lower_bound(std::uint32_t node, const Target& to) const {
    const std::uint16_t* from_landmark = record(node);
    const std::uint16_t* to_landmark = directed_ ? from_landmark + count : from_landmark;
    std::int32_t best = 0;
    for (std::size_t l = 0; l < count; ++l) {
      best = std::max(best, to.from_landmark[l] - from_landmark[l]);
      best = std::max(best, to_landmark[l] - to.to_landmark[l]);
    }
    // Each stored cost is rounded down to a step: a difference of two may be a step too large.
    const double bound = (best - 1) * step_ - slack_;
    return bound > 0 ? bound : 0;
  }

  void prefetch(std::uint32_t node) const { __builtin_prefetch(record(node)); }

  std::size_t memory_bytes() const { return step_count_ * sizeof(std::uint16_t); }  // = kept_bytes

 private:
  // The stored cost of an unreachable node, above every reachable one.
  static constexpr std::uint16_t unreachable = 0xFFFF;

  std::size_t stride() const { return directed_ ? 2 * count : count; }
  const std::uint16_t* record(std::uint32_t node) const { return &steps_[std::size_t{node} * stride()]; }

  bool directed_ = false;
  double step_ = 1;
  // Costs summed in another order than the search sums them, and the rounding of the division
  // into steps: a hair of the largest cost.
  double slack_ = 0;
  struct AlignedDelete {
    void operator()(std::uint16_t* steps) const { ::operator delete[](steps, std::align_val_t{64}); }
  };
  // Node-major, one record per node: the costs from each landmark, then (when directed) the
  // costs to each landmark, in steps. A record is 32 or 64 bytes and never straddles two cache
  // lines.
  std::unique_ptr<std::uint16_t[], AlignedDelete> steps_;
  std::size_t step_count_ = 0;
};

// The graph's landmarks for a mode's own cost model once they are ready, else null. On a graph
// of at least `landmark_min_nodes` nodes the first call for a mode starts computing them on a
// thread of low priority (seconds on a country-sized graph) when the process's landmark memory
// budget (`landmark_budget`) has room for what computing them takes; until they are ready, and
// for good when the budget had no room, searches use the straight-line bound alone and stay
// exact. Smaller graphs search fast enough without them.
inline constexpr std::size_t landmark_min_nodes = 200'000;
const Landmarks* ready_landmarks(const roads::RoadGraph& graph, TravelMode mode);

// Starts computing the mode's landmarks whatever the graph's size, and waits until they are
// ready; from then on every search of that mode on the graph uses them. Null when they could
// not be computed: the budget had no room for them, or memory ran out all the same.
const Landmarks* wait_for_landmarks(const roads::RoadGraph& graph, TravelMode mode);

}  // namespace korvane::core::router
