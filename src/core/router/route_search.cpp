#include "core/router/route_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/roads/geo.hpp"
#include "core/router/class_costs.hpp"
#include "core/router/landmarks.hpp"
#include "core/router/search_queue.hpp"

namespace korvane::core::router {
namespace {

using roads::EdgeDirection;
using roads::RoadEdge;
using roads::RoadGraph;

constexpr double cost_margin = 1e-9;
constexpr std::uint32_t no_edge = std::numeric_limits<std::uint32_t>::max();

CostModel make_model(std::array<double, roads::road_class_count> factor) {
  return CostModel{factor, *std::max_element(factor.begin(), factor.end())};
}

const std::array<CostModel, roads::travel_mode_count> mode_models = {
    make_model({0.7, 0.7, 0.7, 0.7, 0.6, 0.6, 0.7, 0.7, 0.8, 0.8, 0.85, 0.95,
                0.85, 0.95, 1.0, 1.0, 1.0, 0.9, 1.0, 0.9, 0.7, 0.9, 0.7}),
    make_model({0.7, 0.7, 0.7, 0.7, 0.65, 0.65, 0.8, 0.8, 0.95, 0.95, 1.0, 1.0,
                0.7, 1.0, 0.5, 0.5, 0.8, 1.3, 0.7, 0.8, 0.7, 0.7, 0.7}),
    make_model({1.6, 1.2, 1.45, 1.2, 1.3, 1.1, 1.2, 1.05, 1.1, 1.1, 1.0, 0.85,
                0.5, 0.6, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}),
};

bool honours_direction(TravelMode mode) { return mode != TravelMode::walking; }

// Which way the search left or reached an edge's snapped point.
enum class Side : std::uint8_t { from, to };

// Per-node search state in one record, so a node touched by the search costs one cache line.
struct NodeState {
  double cost;
  double estimate;  // the heuristic's lower bound on the cost from here to the goal
  std::uint32_t parent;
  std::uint32_t edge;  // no_edge: a seed
  std::uint32_t generation;
  Side seed_side;
};

// Node state kept between the searches of one thread. A record belongs to the current search
// only when it carries the current generation, so a new search starts without clearing
// anything; the records are cleared only when the counter wraps.
class SearchState {
 public:
  void begin(std::size_t node_count) {
    if (nodes_.size() < node_count) {
      nodes_.resize(node_count, NodeState{infinity, 0, 0, no_edge, 0, Side::from});
    }
    if (++generation_ == 0) {
      for (NodeState& node : nodes_) {
        node.generation = 0;
      }
      generation_ = 1;
    }
    queue.clear();
  }

  // Whether the current search has reached the node.
  bool reached(std::uint32_t node) const { return nodes_[node].generation == generation_; }

  NodeState& operator[](std::uint32_t node) { return nodes_[node]; }
  const NodeState& operator[](std::uint32_t node) const { return nodes_[node]; }
  void prefetch(std::uint32_t node) const { __builtin_prefetch(&nodes_[node]); }

  // The node's record, made part of the current search on first touch: no cost yet, and the
  // estimate computed once.
  template <typename Estimate>
  NodeState& reach(std::uint32_t node, const Estimate& estimate) {
    NodeState& state = nodes_[node];
    if (state.generation != generation_) {
      state.generation = generation_;
      state.cost = infinity;
      state.estimate = estimate(node);
    }
    return state;
  }

  SearchQueue queue;

 private:
  std::vector<NodeState> nodes_;
  std::uint32_t generation_ = 0;
};

void append_edge_points(const RoadGraph& graph, std::uint32_t edge, bool forward, std::uint32_t skip_first,
                        std::vector<Coordinate>& out) {
  const RoadEdge& road = graph.edges[edge];
  for (std::uint32_t i = skip_first; i < road.point_count; ++i) {
    out.push_back(graph.point_coordinate(road.first_point + (forward ? i : road.point_count - 1 - i)));
  }
}

// Points strictly inside a shared edge between two snaps, in the order of travel.
std::vector<Coordinate> shortcut(const RoadGraph& graph, const SnappedPoint& start, const SnappedPoint& end) {
  std::vector<Coordinate> points{start.coordinate};
  const std::uint32_t first = graph.edges[start.edge].first_point;
  const std::uint32_t low = std::min(start.segment, end.segment);
  const std::uint32_t high = std::max(start.segment, end.segment);
  std::vector<Coordinate> inner;
  for (std::uint32_t i = low + 1; i <= high; ++i) {
    inner.push_back(graph.point_coordinate(first + i));
  }
  if (end.along_m < start.along_m) {
    std::reverse(inner.begin(), inner.end());
  }
  points.insert(points.end(), inner.begin(), inner.end());
  points.push_back(end.coordinate);
  return points;
}

bool shortcut_allowed(const RoadGraph& graph, const SnappedPoint& start, const SnappedPoint& end, TravelMode mode) {
  const RoadEdge& edge = graph.edges[start.edge];
  if (start.edge != end.edge || !roads::mode_allows_class(mode, edge.road_class)) {
    return false;
  }
  switch (edge.direction) {
    case EdgeDirection::both_ways: return true;
    case EdgeDirection::forward: return mode == TravelMode::walking || end.along_m >= start.along_m;
    case EdgeDirection::backward: return mode == TravelMode::walking || end.along_m < start.along_m;
  }
  return false;
}

thread_local SearchState search_state;

}  // namespace

double class_factor(TravelMode mode, std::uint8_t road_class) {
  return mode_cost_model(mode).factor[std::min<std::uint8_t>(road_class, roads::other_road_class)];
}

const CostModel& mode_cost_model(TravelMode mode) { return mode_models[roads::mode_index(mode)]; }

const CostModel& distance_cost_model() {
  static const CostModel model = [] {
    CostModel all_one;
    all_one.factor.fill(1.0);
    all_one.best_factor = 1.0;
    return all_one;
  }();
  return model;
}

double heuristic_divisor(const RoadGraph& graph, TravelMode mode, const CostModel& costs) {
  double best = 0;
  for (std::uint8_t road_class = 0; road_class < roads::road_class_count; ++road_class) {
    if ((graph.classes_present >> road_class & 1u) && roads::mode_allows_class(mode, road_class)) {
      best = std::max(best, costs.factor[road_class]);
    }
  }
  return best > 0 ? best : costs.best_factor;
}

std::expected<FoundRoute, RouteFailure> find_route(const RoadGraph& graph, Coordinate start_at, Coordinate end_at,
                                                   TravelMode mode) {
  return find_route(graph, start_at, end_at, mode, mode_cost_model(mode));
}

std::expected<FoundRoute, RouteFailure> find_route(const RoadGraph& graph, Coordinate start_at, Coordinate end_at,
                                                   TravelMode mode, const CostModel& costs) {
  const auto start = snap_to_road(graph, start_at.latitude, start_at.longitude, mode);
  if (!start) {
    return std::unexpected(RouteFailure::no_road_nearby);
  }
  const auto end = snap_to_road(graph, end_at.latitude, end_at.longitude, mode);
  if (!end) {
    return std::unexpected(RouteFailure::no_road_nearby);
  }
  const RoadEdge& start_edge = graph.edges[start->edge];
  const RoadEdge& end_edge = graph.edges[end->edge];
  const auto factor = [&](std::uint8_t road_class) {
    return costs.factor[std::min<std::uint8_t>(road_class, roads::other_road_class)];
  };
  if (shortcut_allowed(graph, *start, *end, mode)) {
    return FoundRoute{shortcut(graph, *start, *end), std::abs(end->along_m - start->along_m) / factor(end_edge.road_class)};
  }

  const bool directed = honours_direction(mode);
  const double fs = factor(start_edge.road_class);
  const double fe = factor(end_edge.road_class);
  const double divisor = heuristic_divisor(graph, mode, costs);
  // A snapped point that lies exactly on an end node of a one-way edge is that node: it may be
  // reached or left there whatever the edge's direction.
  const bool end_allowed = roads::mode_allows_class(mode, end_edge.road_class);
  const bool finish_via_from =
      end_allowed && (!(directed && end_edge.direction == EdgeDirection::backward) || end->along_m == 0);
  const bool finish_via_to =
      end_allowed && (!(directed && end_edge.direction == EdgeDirection::forward) || end->to_end_m == 0);

  // The remaining cost from a node is at least its straight line to the end at the best price.
  // Once the mode's landmarks are ready the search takes their bound to whichever end of the end
  // edge it may finish at instead: on roads it is tighter nearly everywhere, and it needs no
  // trigonometry.
  const Landmarks* landmarks =
      costs.factor == mode_cost_model(mode).factor ? ready_landmarks(graph, mode) : nullptr;
  const auto target = [&](bool allowed, std::uint32_t node) {
    return landmarks && allowed ? std::optional(landmarks->target(node)) : std::nullopt;
  };
  const auto finish_from = target(finish_via_from, end_edge.from);
  const auto finish_to = target(finish_via_to, end_edge.to);
  const auto estimate = [&](std::uint32_t node) {
    if (landmarks == nullptr) {
      return roads::haversine_m(graph.node_coordinate(node), end->coordinate) / divisor;
    }
    double bound = infinity;
    if (finish_from) {
      bound = landmarks->lower_bound(node, *finish_from) + end->along_m / fe;
    }
    if (finish_to) {
      bound = std::min(bound, landmarks->lower_bound(node, *finish_to) + end->to_end_m / fe);
    }
    return bound;
  };

  SearchState& state = search_state;
  state.begin(graph.nodes.size());
  SearchQueue& queue = state.queue;

  if (roads::mode_allows_class(mode, start_edge.road_class)) {
    const auto seed = [&](std::uint32_t node, double cost, Side side) {
      if (state.reached(node) && state[node].cost <= cost) {
        return;
      }
      NodeState& reached = state.reach(node, estimate);
      reached.cost = cost;
      reached.parent = node;
      reached.edge = no_edge;
      reached.seed_side = side;
      queue.push({cost + reached.estimate, node});
    };
    if (!(directed && start_edge.direction == EdgeDirection::forward) || start->along_m == 0) {
      seed(start_edge.from, start->along_m / fs, Side::from);
    }
    if (!(directed && start_edge.direction == EdgeDirection::backward) || start->to_end_m == 0) {
      seed(start_edge.to, start->to_end_m / fs, Side::to);
    }
  }

  const ClassCosts class_costs(mode, costs);
  double best_total = infinity;
  std::uint32_t best_node = 0;
  Side best_finish = Side::from;
  const roads::Adjacency& adjacency = directed ? graph.directed : graph.both_ways();
  while (!queue.empty()) {
    const auto [key, node] = queue.pop();
    if (key >= best_total) {
      break;
    }
    const NodeState& settled = state[node];
    const double g = settled.cost;
    if (key > g + settled.estimate + cost_margin) {
      continue;
    }
    // Both ends of the end edge may be one node; the cheaper finish wins.
    double finish = infinity;
    Side finish_side = Side::from;
    if (node == end_edge.from && finish_via_from) {
      finish = end->along_m / fe;
    }
    if (node == end_edge.to && finish_via_to && end->to_end_m / fe < finish) {
      finish = end->to_end_m / fe;
      finish_side = Side::to;
    }
    if (g + finish < best_total) {
      best_total = g + finish;
      best_node = node;
      best_finish = finish_side;
    }
    const auto arcs = adjacency.leaving(node);
    // The neighbours' records are far apart in memory: ask for them all before reading any.
    for (const roads::Arc& arc : arcs) {
      state.prefetch(arc.neighbour);
      if (landmarks) {
        landmarks->prefetch(arc.neighbour);
      }
    }
    for (const roads::Arc& arc : arcs) {
      if (!class_costs.allowed[arc.road_class]) {
        continue;
      }
      const double cost = static_cast<double>(arc.length_m) / class_costs.factor[arc.road_class] + g;
      if (state.reached(arc.neighbour) && !(cost < state[arc.neighbour].cost - cost_margin)) {
        continue;
      }
      NodeState& reached = state.reach(arc.neighbour, estimate);
      reached.cost = cost;
      reached.parent = node;
      reached.edge = arc.edge;
      queue.push({cost + reached.estimate, arc.neighbour});
    }
  }
  if (best_total == infinity) {
    return std::unexpected(RouteFailure::no_path_found);
  }

  struct Step {
    std::uint32_t edge;
    std::uint32_t reached;
  };
  std::vector<Step> steps;
  std::uint32_t first_node = best_node;
  while (state[first_node].edge != no_edge) {
    steps.push_back({state[first_node].edge, first_node});
    first_node = state[first_node].parent;
  }
  std::reverse(steps.begin(), steps.end());
  const Side start_side = state[first_node].seed_side;

  std::vector<Coordinate> points{start->coordinate};
  if (start_side == Side::to) {
    for (std::uint32_t i = start->segment + 1; i < start_edge.point_count; ++i) {
      points.push_back(graph.point_coordinate(start_edge.first_point + i));
    }
  } else {
    for (std::uint32_t i = start->segment + 1; i-- > 0;) {
      points.push_back(graph.point_coordinate(start_edge.first_point + i));
    }
  }
  // The path may travel the end edge as an ordinary arc and finish at its far node: its stored
  // single-precision length can be a hair below the snap's distance along it. The route then
  // leaves the path at the node before that arc and follows the end edge to the snapped point.
  std::uint32_t leaving = first_node;
  Side finish_side = best_finish;
  for (const Step& step : steps) {
    if (step.edge == end->edge) {
      finish_side = leaving == end_edge.from ? Side::from : Side::to;
      break;
    }
    append_edge_points(graph, step.edge, graph.edges[step.edge].from == leaving, 1, points);
    leaving = step.reached;
  }
  if (finish_side == Side::from) {
    for (std::uint32_t i = 1; i <= end->segment; ++i) {
      points.push_back(graph.point_coordinate(end_edge.first_point + i));
    }
  } else {
    for (std::uint32_t i = end_edge.point_count - 1; i-- > end->segment + 1;) {
      points.push_back(graph.point_coordinate(end_edge.first_point + i));
    }
  }
  points.push_back(end->coordinate);
  points.erase(std::unique(points.begin(), points.end(),
                           [](Coordinate a, Coordinate b) { return a.latitude == b.latitude && a.longitude == b.longitude; }),
               points.end());
  return FoundRoute{std::move(points), best_total};
}

}  // namespace korvane::core::router
