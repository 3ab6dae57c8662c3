/*
 * Checks the router against road packs built from map data. The packs' headers and catalogue
 * entries must agree with their contents, and snapping must equal a brute-force nearest-edge
 * search. A* costs, with and without landmarks, must equal a plain Dijkstra. Route points must
 * stay on edges, and a found route must play back through the follower in a plausible number of
 * ticks. Draws walks unit_noise over consecutive keys, so every run samples the same points.
 * Sample counts shrink by sample_divisor, and REQUIRE_FIXTURE reports the missing-pack text when a
 * pack cannot be loaded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <queue>

#include <nlohmann/json.hpp>

#include "core/roads/geo.hpp"
#include "core/roads/road_class.hpp"
#include "core/route/route_follower.hpp"
#include "core/router/landmarks.hpp"
#include "core/router/route_search.hpp"
#include "roads_fixture.hpp"
#include "route_geometry_check.hpp"

namespace korvane::core::router {
namespace {

using roads::RoadGraph;

#if defined(__SANITIZE_ADDRESS__)
// True under AddressSanitizer, which is detected by the GCC macro or by Clang's __has_feature.
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// The sample sizes of the checks against brute force and Dijkstra are divided by this: 1 when
// KORVANE_FULL_ROUTING_CHECKS is set (100,000 points, 10,000 pairs per mode), else 5, and 50
// in sanitised builds, so the everyday run stays quick.
std::size_t sample_divisor() {
  if (std::getenv("KORVANE_FULL_ROUTING_CHECKS")) {
    return 1;
  }
  return sanitized ? 50 : 5;
}

// Reproducible numbers in [0, 1).
struct Draws {
  // Key of the next draw; each test starts it elsewhere, giving its own repeatable stream.
  std::uint64_t next = 1;
  double operator()() { return route::unit_noise(next++); }
};

std::shared_ptr<const RoadGraph> neubrandenburg() {
  return roads::test::fixture_graph("neubrandenburg");
}

#define REQUIRE_FIXTURE(graph, slug) KORVANE_REQUIRE(graph, roads::test::missing_pack_text(slug))

// A point near a random road point, up to `spread_m` away; or anywhere in the bounds.
Coordinate sample_point(const RoadGraph& graph, Draws& draw, double spread_m) {
  // With a spread of 0 or less the point is uniform over the header bounds, so it may lie far from
  // any road.
  if (spread_m <= 0) {
    const auto& h = graph.header;
    return {h.min_lat + draw() * (h.max_lat - h.min_lat), h.min_lon + draw() * (h.max_lon - h.min_lon)};
  }
  // draw() is below 1, so the index stays below the point count. The point is then moved along a
  // random bearing by up to spread_m.
  const auto index = static_cast<std::uint32_t>(draw() * static_cast<double>(graph.points.size()));
  return roads::destination_point(graph.point_coordinate(index), draw() * 360, draw() * spread_m);
}

TEST(RoadPackFixture, BuilderOutputIsConsistent) {
  // Each pack must have header counts that match the parsed arrays, more than 5,000 edges, more
  // than 100 one-way edges, no self-loops and only known classes.
  for (const std::string slug : {"neubrandenburg", "liechtenstein"}) {
    const auto graph = roads::test::fixture_graph(slug);
    REQUIRE_FIXTURE(graph, slug);
    const auto& h = graph->header;
    EXPECT_EQ(h.attribution, "© OpenStreetMap contributors") << slug;
    EXPECT_EQ(h.edge_count, graph->edges.size()) << slug;
    EXPECT_EQ(h.node_count, graph->nodes.size()) << slug;
    EXPECT_GT(h.edge_count, 5'000u) << slug;
    std::size_t one_way = 0;
    for (const auto& edge : graph->edges) {
      EXPECT_NE(edge.from, edge.to) << slug;
      EXPECT_LT(edge.road_class, roads::other_road_class) << slug;
      one_way += edge.direction != roads::EdgeDirection::both_ways;
    }
    EXPECT_GT(one_way, 100u) << slug;
    // The header bounds are exactly the extent of the points.
    double min_lon = 180, max_lat = -90;
    for (std::uint32_t i = 0; i < graph->points.size(); ++i) {
      min_lon = std::min(min_lon, graph->point_coordinate(i).longitude);
      max_lat = std::max(max_lat, graph->point_coordinate(i).latitude);
    }
    EXPECT_EQ(min_lon, h.min_lon) << slug;
    EXPECT_EQ(max_lat, h.max_lat) << slug;

    // The catalogue entry written beside the pack announces the same bounds and credit.
    std::ifstream entry_file(roads::test::fixture_pack_path(slug).replace_extension(".json"));
    const auto entry = nlohmann::json::parse(entry_file).at("packs").at(0);
    EXPECT_EQ(entry.at("slug"), slug);
    EXPECT_EQ(entry.at("bounds"), (nlohmann::json{h.min_lon, h.min_lat, h.max_lon, h.max_lat})) << slug;
    EXPECT_EQ(entry.at("attribution"), h.attribution);
    EXPECT_EQ(entry.at("name"), h.name);
  }
}

TEST(RoadPackFixture, SnappingEqualsBruteForceNearest) {
  const auto graph = neubrandenburg();
  REQUIRE_FIXTURE(graph, "neubrandenburg");
  // Per-edge bounding boxes give a lower bound on the flat distance, so the brute force can
  // skip most edges without changing its answer.
  struct Box {
    double min_lat, min_lon, max_lat, max_lon;
  };
  std::vector<Box> boxes;
  for (std::uint32_t e = 0; e < graph->edges.size(); ++e) {
    Box box{90, 180, -90, -180};
    for (const Coordinate& p : graph->edge_points(e)) {
      box = {std::min(box.min_lat, p.latitude), std::min(box.min_lon, p.longitude),
             std::max(box.max_lat, p.latitude), std::max(box.max_lon, p.longitude)};
    }
    boxes.push_back(box);
  }
  Draws draw;
  const TravelMode modes[] = {TravelMode::walking, TravelMode::cycling, TravelMode::driving};
  std::size_t found = 0;
  const std::size_t count = 100'000 / sample_divisor();
  for (std::size_t i = 0; i < count; ++i) {
    // Every fourth point is drawn anywhere in the bounds and the rest within 600 m of a road
    // point; the mode cycles with i.
    const Coordinate point = sample_point(*graph, draw, i % 4 == 0 ? 0 : 600);
    const TravelMode mode = modes[i % 3];
    // Metres per degree of longitude at this latitude, which turns the box gap into a flat lower
    // bound in metres.
    const double k = std::cos(point.latitude * roads::radians_per_degree) * roads::metres_per_degree;
    double best = INFINITY;
    for (std::uint32_t e = 0; e < graph->edges.size(); ++e) {
      if (!roads::mode_allows_class(mode, graph->edges[e].road_class)) {
        continue;
      }
      const Box& b = boxes[e];
      const double north = std::max({0.0, b.min_lat - point.latitude, point.latitude - b.max_lat}) * roads::metres_per_degree;
      const double east = std::max({0.0, b.min_lon - point.longitude, point.longitude - b.max_lon}) * k;
      // An edge whose box is farther than the best so far, or than the snap limit, cannot improve
      // the answer. The 1e-6 margin keeps ties at the boundary.
      if (std::sqrt(north * north + east * east) > std::min(best, max_snap_distance_m) + 1e-6) {
        continue;
      }
      best = std::min(best, nearest_point_on_edge(*graph, e, point.latitude, point.longitude).distance_m);
    }
    const auto snapped = snap_to_road(*graph, point.latitude, point.longitude, mode);
    // Beyond max_snap_distance_m snapping must refuse; otherwise it must report exactly the
    // brute-force distance.
    if (best > max_snap_distance_m) {
      EXPECT_FALSE(snapped) << i << ": " << point.latitude << "," << point.longitude;
      continue;
    }
    ASSERT_TRUE(snapped) << i << ": " << point.latitude << "," << point.longitude << " best " << best;
    EXPECT_EQ(snapped->distance_m, best) << i << ": " << point.latitude << "," << point.longitude;
    ++found;
  }
  // More than half of the samples must snap.
  EXPECT_GT(found, count / 2);
}

// The exact cheapest cost from a snapped start to every node (plain Dijkstra over the mode's
// adjacency, no heuristic, no early stop).
std::vector<double> costs_from(const RoadGraph& graph, const SnappedPoint& start, TravelMode mode, const CostModel& costs) {
  // Walking ignores direction and uses the both-ways adjacency; the other modes follow the
  // directed one.
  const bool directed = mode != TravelMode::walking;
  const auto& adjacency = directed ? graph.directed : graph.both_ways();
  std::vector<double> cost(graph.nodes.size(), INFINITY);
  using Entry = std::pair<double, std::uint32_t>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
  const auto& edge = graph.edges[start.edge];
  // Every cost is metres divided by the class factor.
  const double f = costs.factor[edge.road_class];
  if (roads::mode_allows_class(mode, edge.road_class)) {
    // The from-node is reached by going back along_m, unless the edge is forward-only in a
    // directed mode. A snap exactly on the node (along_m 0) is allowed regardless. The to-node
    // mirrors this with to_end_m and backward-only edges.
    if (!(directed && edge.direction == roads::EdgeDirection::forward) || start.along_m == 0) {
      cost[edge.from] = std::min(cost[edge.from], start.along_m / f);
    }
    if (!(directed && edge.direction == roads::EdgeDirection::backward) || start.to_end_m == 0) {
      cost[edge.to] = std::min(cost[edge.to], start.to_end_m / f);
    }
    // An end left at infinity is still pushed; it pops with infinite cost and improves no
    // neighbour.
    heap.push({cost[edge.from], edge.from});
    heap.push({cost[edge.to], edge.to});
  }
  while (!heap.empty()) {
    const auto [c, node] = heap.top();
    heap.pop();
    // Entries overtaken by a cheaper cost are stale and skipped.
    if (c > cost[node]) {
      continue;
    }
    for (const auto& arc : adjacency.leaving(node)) {
      const auto road_class = graph.edges[arc.edge].road_class;
      if (!roads::mode_allows_class(mode, road_class)) {
        continue;
      }
      const double next = c + static_cast<double>(arc.length_m) / costs.factor[road_class];
      if (next < cost[arc.neighbour]) {
        cost[arc.neighbour] = next;
        heap.push({next, arc.neighbour});
      }
    }
  }
  return cost;
}

// The cheapest cost is through the end edge's from-node plus along_m, or through its to-node plus
// to_end_m, each only where the direction allows it. When both snaps share an edge, going straight
// along it counts too. For example, on a forward edge, along 10 m to 40 m costs 30 m / factor,
// while 40 m to 10 m is not allowed.
double reference_cost(const RoadGraph& graph, const std::vector<double>& from_start, const SnappedPoint& start,
                      const SnappedPoint& end, TravelMode mode, const CostModel& costs) {
  const bool directed = mode != TravelMode::walking;
  const auto& edge = graph.edges[end.edge];
  const double f = costs.factor[edge.road_class];
  double best = INFINITY;
  // Infinity marks an end edge this mode cannot use, so A* must find no path to it.
  if (!roads::mode_allows_class(mode, edge.road_class)) {
    return best;
  }
  if (!(directed && edge.direction == roads::EdgeDirection::backward) || end.along_m == 0) {
    best = std::min(best, from_start[edge.from] + end.along_m / f);
  }
  if (!(directed && edge.direction == roads::EdgeDirection::forward) || end.to_end_m == 0) {
    best = std::min(best, from_start[edge.to] + end.to_end_m / f);
  }
  if (start.edge == end.edge) {
    const bool with_direction = !directed || edge.direction == roads::EdgeDirection::both_ways ||
                                (edge.direction == roads::EdgeDirection::forward && end.along_m >= start.along_m) ||
                                (edge.direction == roads::EdgeDirection::backward && end.along_m < start.along_m);
    if (with_direction) {
      best = std::min(best, std::abs(end.along_m - start.along_m) / f);
    }
  }
  return best;
}

// Every pair's A* cost equals the reference search's.
void expect_costs_equal_dijkstra(const RoadGraph* graph) {
  // Origins times destinations: 100 x 100 pairs per mode at full size.
  const std::size_t origins = 100 / sample_divisor() * 2;
  const std::size_t destinations = 100 / 2;
  for (TravelMode mode : {TravelMode::walking, TravelMode::cycling, TravelMode::driving}) {
    // Each mode has its own draw stream, so its samples do not depend on the other modes.
    Draws draw{1000 + static_cast<std::uint64_t>(mode) * 100'000};
    std::vector<std::pair<Coordinate, SnappedPoint>> ends;
    // Points that do not snap for this mode are replaced by new draws.
    while (ends.size() < origins + destinations) {
      const Coordinate point = sample_point(*graph, draw, 100);
      if (auto snapped = snap_to_road(*graph, point.latitude, point.longitude, mode)) {
        ends.emplace_back(point, *snapped);
      }
    }
    std::size_t routed = 0;
    std::size_t unreachable = 0;
    for (std::size_t o = 0; o < origins; ++o) {
      const auto& [start_at, start] = ends[o];
      // One Dijkstra per origin serves all of its destinations.
      const auto from_start = costs_from(*graph, start, mode, mode_cost_model(mode));
      for (std::size_t d = origins; d < ends.size(); ++d) {
        const auto& [end_at, end] = ends[d];
        const double expected = reference_cost(*graph, from_start, start, end, mode, mode_cost_model(mode));
        const auto found = find_route(*graph, start_at, end_at, mode);
        if (std::isinf(expected)) {
          EXPECT_EQ(found.error(), RouteFailure::no_path_found);
          ++unreachable;
          continue;
        }
        ASSERT_TRUE(found) << static_cast<int>(mode) << " " << o << "->" << d;
        EXPECT_NEAR(found->cost, expected, 1e-6 * expected + 1e-9) << static_cast<int>(mode) << " " << o << "->" << d;
        ++routed;
      }
    }
    // More routed than unreachable pairs, so most comparisons concern real routes.
    EXPECT_GT(routed, unreachable) << static_cast<int>(mode);
  }
}

TEST(RoadPackFixture, AStarCostEqualsDijkstra) {
  const auto graph = neubrandenburg();
  REQUIRE_FIXTURE(graph, "neubrandenburg");
  expect_costs_equal_dijkstra(graph.get());
}

// The same with each mode's landmarks, on a graph of its own: the shared fixture keeps the
// straight-line bound that a town this size searches with.
TEST(RoadPackFixture, AStarWithLandmarksCostEqualsDijkstra) {
  auto read = roads::read_road_pack(roads::test::fixture_pack_path("neubrandenburg"), roads::SnapGridBuild::alongside);
  KORVANE_REQUIRE(read.has_value(), roads::test::missing_pack_text("neubrandenburg"));
  for (TravelMode mode : {TravelMode::walking, TravelMode::cycling, TravelMode::driving}) {
    // Each mode must have its landmarks before the costs are compared.
    ASSERT_NE(wait_for_landmarks(*read, mode), nullptr);
  }
  expect_costs_equal_dijkstra(&*read);
}

// Opening a pack builds its grid while the edges are linked; the grid is the one built after.
TEST(RoadPackFixture, GridBuiltAlongsideEqualsGridBuiltAfterReading) {
  const auto path = roads::test::fixture_pack_path("neubrandenburg");
  auto opened = roads::read_road_pack(path, roads::SnapGridBuild::alongside);
  KORVANE_REQUIRE(opened.has_value(), roads::test::missing_pack_text("neubrandenburg"));
  // Read without building alongside: the grid is not built until build_snap_grid runs.
  auto read = roads::read_road_pack(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->grid.built());
  const roads::SnapGrid after = roads::build_snap_grid(*read);
  // Grid arrays and nodes must be equal, so building alongside changes neither the grid nor the
  // node links.
  EXPECT_EQ(opened->grid.cells, after.cells);
  EXPECT_EQ(opened->grid.offsets, after.offsets);
  EXPECT_EQ(opened->grid.entries, after.entries);
  EXPECT_EQ(opened->nodes, read->nodes);
}

TEST(RoadPackFixture, RoutePointsFollowTheEdgesTravelled) {
  const auto graph = neubrandenburg();
  REQUIRE_FIXTURE(graph, "neubrandenburg");
  const double longest = test::longest_segment_m(*graph);
  // Half the destinations are junctions, where a snap lands exactly on an edge's end.
  const std::size_t origins = 75 / sample_divisor();
  const std::size_t destinations = 30;
  for (TravelMode mode : {TravelMode::walking, TravelMode::cycling, TravelMode::driving}) {
    Draws draw{7000 + static_cast<std::uint64_t>(mode) * 100'000};
    std::vector<Coordinate> ends;
    for (std::size_t i = 0; i < origins + destinations; ++i) {
      if (i >= origins && i % 2 == 0) {
        ends.push_back(graph->node_coordinate(static_cast<std::uint32_t>(draw() * static_cast<double>(graph->nodes.size()))));
      } else {
        ends.push_back(sample_point(*graph, draw, 100));
      }
    }
    std::size_t checked = 0;
    for (std::size_t o = 0; o < origins; ++o) {
      for (std::size_t d = origins; d < ends.size(); ++d) {
        // Pairs without a route are skipped. For the rest, the route must start and end at the
        // snapped points, and every step must follow an edge.
        const auto found = find_route(*graph, ends[o], ends[d], mode);
        if (!found) continue;
        const auto start = snap_to_road(*graph, ends[o].latitude, ends[o].longitude, mode);
        const auto end = snap_to_road(*graph, ends[d].latitude, ends[d].longitude, mode);
        ASSERT_TRUE(start && end);
        EXPECT_EQ(found->points.front(), start->coordinate);
        EXPECT_EQ(found->points.back(), end->coordinate);
        const auto fault = test::off_road_step(*graph, found->points, longest);
        EXPECT_FALSE(fault) << static_cast<int>(mode) << " " << o << "->" << d << ": " << *fault;
        ++checked;
      }
    }
    // More than half of the pairs must have produced a route.
    EXPECT_GT(checked, origins * destinations / 2) << static_cast<int>(mode);
  }
}

TEST(RoadPackFixture, RoutesPlayBack) {
  const auto graph = neubrandenburg();
  REQUIRE_FIXTURE(graph, "neubrandenburg");
  // From the railway station to Burg Stargard station, driving.
  const auto found = find_route(*graph, {53.562029, 13.261358}, {53.4997494, 13.303131}, TravelMode::driving);
  ASSERT_TRUE(found);
  auto input = route::build_route_input(found->points, TravelMode::driving);
  ASSERT_TRUE(input);
  const double length = route::polyline_length_m(found->points);
  EXPECT_GT(length, 9'000);
  EXPECT_LT(length, 13'000);
  route::RouteFollower follower(std::move(*input));
  std::size_t ticks = 0;
  while (follower.advance(1, 0)) {
    ++ticks;
  }
  // These one-second tick bounds hold the average speed between 5 and 14 m/s.
  EXPECT_GT(ticks, length / 14);
  EXPECT_LT(ticks, length / 5);
}

}  // namespace
}  // namespace korvane::core::router
