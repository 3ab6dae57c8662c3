/*
 * Computes the cheapest route cost with a Dijkstra search over the road graph, to compare against
 * the router. cost() snaps both coordinates and answers directly when both land on one usable edge
 * in a passable direction. Otherwise it seeds the start edge's two end nodes and pops nodes from a
 * min-heap until no pending entry can beat the best finish found. relax() and reset() share cost_,
 * touched_ and heap_: relax records a node on its first improvement, and reset puts only those
 * nodes back to infinity, so reset must run before any relax of a call.
 */
#pragma once

// The yardstick for the router's A*: a plain Dijkstra search between the same snapped ends, with
// the same seeds, finishes and early stop but no heuristic. Its node state is kept between
// calls, as the router keeps its own, so both pay only for the nodes they touch.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "core/roads/road_class.hpp"
#include "core/router/route_search.hpp"
#include "core/router/snapping.hpp"

namespace korvane::bench {

class PlainSearch {
 public:
  // The cheapest cost from start to end for the mode, or none when either end has no road
  // nearby or no path joins them.
  std::optional<double> cost(const core::roads::RoadGraph& graph, core::Coordinate start_at, core::Coordinate end_at,
                             core::roads::TravelMode mode, const core::router::CostModel& costs) {
    using core::roads::EdgeDirection;
    const auto start = core::router::snap_to_road(graph, start_at.latitude, start_at.longitude, mode);
    const auto end = core::router::snap_to_road(graph, end_at.latitude, end_at.longitude, mode);
    if (!start || !end) {
      return std::nullopt;
    }
    // Walking uses the both-ways adjacency and ignores edge directions; every other mode honours
    // them.
    const bool directed = mode != core::roads::TravelMode::walking;
    const auto factor = [&](std::uint8_t road_class) {
      // Classes above other_road_class share its factor, so the index stays inside the table. A
      // cost is metres divided by factor, e.g. 300 m at factor 10 costs 30.
      return costs.factor[std::min<std::uint8_t>(road_class, core::roads::other_road_class)];
    };
    const auto allowed = [&](std::uint8_t road_class) { return core::roads::mode_allows_class(mode, road_class); };
    const auto& start_edge = graph.edges[start->edge];
    const auto& end_edge = graph.edges[end->edge];
    if (start->edge == end->edge && allowed(start_edge.road_class)) {
      // On a forward edge with start at 40 m and end at 120 m this holds and the cost is 80 /
      // factor; if it fails, the search below may still find a way round.
      const bool with_direction = !directed || start_edge.direction == EdgeDirection::both_ways ||
                                  (start_edge.direction == EdgeDirection::forward && end->along_m >= start->along_m) ||
                                  (start_edge.direction == EdgeDirection::backward && end->along_m < start->along_m);
      if (with_direction) {
        return std::abs(end->along_m - start->along_m) / factor(start_edge.road_class);
      }
    }

    reset(graph.nodes.size());
    if (allowed(start_edge.road_class)) {
      const double fs = factor(start_edge.road_class);
      // Reaching the from node means travelling against the edge, so a forward-only edge seeds it
      // only when the snap sits exactly on that node.
      if (!(directed && start_edge.direction == EdgeDirection::forward) || start->along_m == 0) {
        relax(start_edge.from, start->along_m / fs);
      }
      // Mirror of the case above: a backward-only edge reaches its to node only from a snap at
      // that node.
      if (!(directed && start_edge.direction == EdgeDirection::backward) || start->to_end_m == 0) {
        relax(start_edge.to, start->to_end_m / fs);
      }
    }
    const bool end_allowed = allowed(end_edge.road_class);
    const double fe = factor(end_edge.road_class);
    // The end edge is entered at its from node by travelling forward, so a backward-only edge
    // allows this only when the end sits on that node; via_to mirrors it.
    const bool via_from = end_allowed && (!(directed && end_edge.direction == EdgeDirection::backward) || end->along_m == 0);
    const bool via_to = end_allowed && (!(directed && end_edge.direction == EdgeDirection::forward) || end->to_end_m == 0);
    const auto& adjacency = directed ? graph.directed : graph.both_ways();
    double best = infinity;
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>{});
      const auto [g, node] = heap_.back();
      heap_.pop_back();
      // Pops come in rising cost, so once the smallest pending cost reaches the best finish,
      // nothing left can beat it.
      if (g >= best) {
        break;
      }
      // Stale entry: relax pushes a new entry on each improvement without removing the older one.
      if (g > cost_[node]) {
        continue;
      }
      if (node == end_edge.from && via_from) {
        best = std::min(best, g + end->along_m / fe);
      }
      if (node == end_edge.to && via_to) {
        best = std::min(best, g + end->to_end_m / fe);
      }
      for (const auto& arc : adjacency.leaving(node)) {
        const auto road_class = arc.road_class;
        if (allowed(road_class)) {
          relax(arc.neighbour, g + static_cast<double>(arc.length_m) / factor(road_class));
        }
      }
    }
    // Stays infinite when nothing was seeded or neither end node was reached.
    if (best == infinity) {
      return std::nullopt;
    }
    return best;
  }

 private:
  static constexpr double infinity = std::numeric_limits<double>::infinity();
  using Entry = std::pair<double, std::uint32_t>;

  void reset(std::size_t node_count) {
    // Grows only; new slots start at infinity, and slots past node_count keep their reset value.
    if (cost_.size() < node_count) {
      cost_.resize(node_count, infinity);
    }
    for (std::uint32_t node : touched_) {
      cost_[node] = infinity;
    }
    touched_.clear();
    heap_.clear();
  }

  void relax(std::uint32_t node, double cost) {
    if (cost < cost_[node]) {
      // First touch since the last reset, so each node is listed once for reset to clear.
      if (cost_[node] == infinity) {
        touched_.push_back(node);
      }
      cost_[node] = cost;
      heap_.push_back({cost, node});
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>{});
    }
  }

  std::vector<double> cost_;
  std::vector<std::uint32_t> touched_;
  std::vector<Entry> heap_;  // smallest cost on top
};

}  // namespace korvane::bench
