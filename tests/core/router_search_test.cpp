#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/roads/geo.hpp"
#include "core/router/route_search.hpp"
#include "roads_test_packs.hpp"
#include "router_test_geometry.hpp"

namespace korvane::core::router {
namespace {

using roads::EdgeDirection;
using roads::test::graph_of;
using test::at;

bool passes_near(const std::vector<Coordinate>& points, Coordinate target) {
  return std::ranges::any_of(points, [&](Coordinate p) { return roads::haversine_m(p, target) < 1; });
}

bool has_repeats(const std::vector<Coordinate>& points) {
  return std::adjacent_find(points.begin(), points.end(), [](Coordinate a, Coordinate b) {
           return a.latitude == b.latitude && a.longitude == b.longitude;
         }) != points.end();
}

TEST(FindRoute, SameEdgeShortcut) {
  // A footway with inner points at 100 m and 200 m; a one-way street (east only) 200 m north,
  // joined at both ends by links back, so driving against it must go around.
  const auto graph = graph_of({
      {{at(0, 0), at(0, 100), at(0, 200), at(0, 300)}, "footway"},
      {{at(200, 0), at(200, 1000)}, "residential", EdgeDirection::forward},
      {{at(200, 1000), at(400, 1000), at(400, 0), at(200, 0)}, "residential"},
  });
  const auto walk = find_route(graph, at(5, 250), at(-5, 50), TravelMode::walking);
  ASSERT_TRUE(walk);
  ASSERT_EQ(walk->points.size(), 4u);
  EXPECT_TRUE(passes_near({walk->points[1]}, at(0, 200)));
  EXPECT_TRUE(passes_near({walk->points[2]}, at(0, 100)));
  EXPECT_NEAR(walk->cost, 200, 0.05);

  // Against the one-way street: walking takes the shortcut, driving and cycling go around.
  const auto walk_back = find_route(graph, at(200, 700), at(200, 300), TravelMode::walking);
  ASSERT_TRUE(walk_back);
  EXPECT_EQ(walk_back->points.size(), 2u);
  for (TravelMode mode : {TravelMode::driving, TravelMode::cycling}) {
    const auto around = find_route(graph, at(200, 700), at(200, 300), mode);
    ASSERT_TRUE(around);
    EXPECT_TRUE(passes_near(around->points, at(400, 1000)));
    EXPECT_TRUE(passes_near(around->points, at(200, 0)));
    EXPECT_FALSE(has_repeats(around->points));
    EXPECT_TRUE(passes_near({around->points.front()}, at(200, 700)));
    EXPECT_TRUE(passes_near({around->points.back()}, at(200, 300)));
  }
  const auto with_it = find_route(graph, at(200, 300), at(200, 700), TravelMode::driving);
  ASSERT_TRUE(with_it);
  EXPECT_EQ(with_it->points.size(), 2u);
}

TEST(FindRoute, ANodeOfAOneWayEdgeMayBeLeftAndReachedAnyWay) {
  // A one-way street (east only) from A to B, and a two-way street from A going north. A start
  // exactly at A may snap onto the one-way street at its first point; it must still be able to
  // leave northwards, and an end exactly at B may arrive from any side.
  const auto graph = graph_of({
      {{at(0, 0), at(0, 500)}, "residential", EdgeDirection::forward},
      {{at(0, 0), at(400, 0)}, "residential"},
      {{at(0, 500), at(-300, 500)}, "residential"},
  });
  const Coordinate a = graph.node_coordinate(graph.edges[0].from);
  const Coordinate b = graph.node_coordinate(graph.edges[0].to);
  const auto north = find_route(graph, a, at(400, 0), TravelMode::driving);
  ASSERT_TRUE(north);
  EXPECT_NEAR(north->cost, 400 / 0.85, 0.1);
  const auto into_b = find_route(graph, at(-300, 500), b, TravelMode::driving);
  ASSERT_TRUE(into_b);
  EXPECT_NEAR(into_b->cost, 300 / 0.85, 0.1);
}

TEST(FindRoute, AnEndOnAJunctionKeepsTheLastEdgesPoints) {
  // A footway into junction A, then a bent street A-M-B, and the destination exactly at B.
  // When the street's stored single-precision length is a hair below the snap's distance along
  // it, the search reaches B over the street as an ordinary arc; the route must still bend
  // through M rather than cut straight from A to B.
  bool tried = false;
  for (int k = 0; k < 200 && !tried; ++k) {
    const double bend = 100 + k * 0.37;
    const auto graph = graph_of({
        {{at(0, -300), at(0, 0)}, "footway"},
        {{at(0, 0), at(bend, 60), at(2 * bend, 0)}, "footway"},
    });
    const auto street = graph.edge_points(1);
    const double along = roads::haversine_m(street[0], street[1]) + roads::haversine_m(street[1], street[2]);
    if (!(static_cast<double>(graph.edges[1].length_m) < along)) continue;
    tried = true;
    const auto route = find_route(graph, at(0, -300), street[2], TravelMode::walking);
    ASSERT_TRUE(route);
    EXPECT_TRUE(passes_near(route->points, street[1]));
    EXPECT_EQ(route->points.back(), street[2]);
    EXPECT_EQ(route->points.size(), 4u);
  }
  EXPECT_TRUE(tried);
}

TEST(FindRoute, ModesPreferTheirRoads) {
  // Two equally long ways from west to east: a motorway bowing north and a residential street
  // bowing south, joined to service stubs at both ends.
  const auto graph = graph_of({
      {{at(0, -100), at(0, 0)}, "service"},
      {{at(0, 0), at(200, 500), at(0, 1000)}, "motorway"},
      {{at(0, 0), at(-200, 500), at(0, 1000)}, "residential"},
      {{at(0, 1000), at(0, 1100)}, "service"},
  });
  const auto drive = find_route(graph, at(0, -80), at(0, 1080), TravelMode::driving);
  ASSERT_TRUE(drive);
  EXPECT_TRUE(passes_near(drive->points, at(200, 500)));
  const auto walk = find_route(graph, at(0, -80), at(0, 1080), TravelMode::walking);
  ASSERT_TRUE(walk);
  EXPECT_TRUE(passes_near(walk->points, at(-200, 500)));
  EXPECT_FALSE(has_repeats(walk->points));
  // Shortest by distance ignores the preference: both are equally long, so only the cost is checked.
  const auto shortest = find_route(graph, at(0, -80), at(0, 1080), TravelMode::driving, distance_cost_model());
  ASSERT_TRUE(shortest);
  EXPECT_NEAR(shortest->cost, 80 + 2 * std::hypot(200.0, 500.0) + 80, 1.0);
}

TEST(FindRoute, Failures) {
  const auto graph = graph_of({
      {{at(0, 0), at(0, 300)}, "footway"},
      {{at(0, 300), at(0, 320)}, "steps"},
      {{at(0, 320), at(0, 600)}, "cycleway"},
  });
  EXPECT_EQ(find_route(graph, at(600, 100), at(0, 500), TravelMode::walking).error(), RouteFailure::no_road_nearby);
  EXPECT_EQ(find_route(graph, at(0, 100), at(600, 500), TravelMode::walking).error(), RouteFailure::no_road_nearby);
  EXPECT_EQ(find_route(graph, at(5, 100), at(5, 500), TravelMode::cycling).error(), RouteFailure::no_path_found);
  const auto walk = find_route(graph, at(5, 100), at(5, 500), TravelMode::walking);
  ASSERT_TRUE(walk);
  EXPECT_NEAR(walk->cost, 200 / 1.0 + 20 / 1.0 + 180 / 0.9, 0.05);
  EXPECT_EQ(walk->points.size(), 4u);
}

TEST(FindRoute, ConcurrentFirstWalkingSearchesShareOneBuild) {
  const auto graph = graph_of({
      {{at(0, 0), at(0, 500)}, "residential", EdgeDirection::forward},
      {{at(0, 500), at(300, 500), at(300, 0), at(0, 0)}, "footway"},
  });
  std::vector<double> costs(8);
  std::vector<const roads::Adjacency*> built(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < costs.size(); ++i) {
      threads.emplace_back([&, i] {
        costs[i] = find_route(graph, at(0, 400), at(0, 100), TravelMode::walking)->cost;
        built[i] = &graph.both_ways();
      });
    }
  }
  for (std::size_t i = 0; i < costs.size(); ++i) {
    EXPECT_EQ(costs[i], costs[0]);
    EXPECT_EQ(built[i], built[0]);
  }
  EXPECT_NEAR(costs[0], 300 / 0.95, 0.05);
}

TEST(FindRoute, ClassFactors) {
  EXPECT_EQ(class_factor(TravelMode::driving, 0), 1.6);
  EXPECT_EQ(class_factor(TravelMode::driving, 11), 0.85);
  EXPECT_EQ(class_factor(TravelMode::driving, 22), 0.5);
  EXPECT_EQ(class_factor(TravelMode::cycling, 17), 1.3);
  EXPECT_EQ(class_factor(TravelMode::cycling, 21), 0.7);
  EXPECT_EQ(class_factor(TravelMode::walking, 4), 0.6);
  EXPECT_EQ(class_factor(TravelMode::walking, 20), 0.7);
  EXPECT_EQ(mode_cost_model(TravelMode::walking).best_factor, 1.0);
  EXPECT_EQ(mode_cost_model(TravelMode::cycling).best_factor, 1.3);
  EXPECT_EQ(mode_cost_model(TravelMode::driving).best_factor, 1.6);
}

// The estimate divides by the best factor the graph can actually offer the mode, not by the
// best of every class: on a town of residential streets the driving estimate is distance / 0.85,
// not distance / 1.6, which would leave the search little better than a blind one.
TEST(FindRoute, HeuristicDividesByTheBestClassTheGraphHolds) {
  const auto mixed = graph_of({
      {{at(0, 0), at(0, 100)}, "residential"},
      {{at(0, 100), at(0, 200)}, "footway"},
      {{at(0, 200), at(0, 300)}, "motorway"},
  });
  const auto residential = graph_of({{{at(0, 0), at(0, 100)}, "residential"}});
  const auto footway = graph_of({{{at(0, 0), at(0, 100)}, "footway"}});
  struct Case {
    const roads::RoadGraph* graph;
    TravelMode mode;
    double divisor;
  } cases[] = {
      {&mixed, TravelMode::walking, 1.0},         // footway; motorway refused
      {&mixed, TravelMode::cycling, 1.0},         // residential; motorway refused
      {&mixed, TravelMode::driving, 1.6},         // motorway; footway refused
      {&residential, TravelMode::walking, 0.95},
      {&residential, TravelMode::cycling, 1.0},
      {&residential, TravelMode::driving, 0.85},
      {&footway, TravelMode::driving, 1.6},       // nothing drivable: the model's own bound
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heuristic_divisor(*c.graph, c.mode, mode_cost_model(c.mode)), c.divisor)
        << static_cast<int>(c.mode) << " " << c.divisor;
  }
  EXPECT_EQ(heuristic_divisor(mixed, TravelMode::driving, distance_cost_model()), 1.0);
}

}  // namespace
}  // namespace korvane::core::router
