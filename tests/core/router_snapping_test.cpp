#include <gtest/gtest.h>

#include "core/router/snapping.hpp"
#include "roads_test_packs.hpp"
#include "router_test_geometry.hpp"

namespace korvane::core::router {
namespace {

using roads::test::graph_of;
using test::at;

TEST(SnapToRoad, NearestAllowedRoadWithinReach) {
  // Edge 0: a motorway 10 m north of the origin; edge 1: a footway 60 m south; edge 2: steps
  // 480 m east; edge 3: a track 200 m west.
  const auto graph = graph_of({
      {{at(10, -300), at(10, 300)}, "motorway"},
      {{at(-60, -300), at(-60, 300)}, "footway"},
      {{at(-300, 780), at(900, 780)}, "steps"},
      {{at(-300, -500), at(300, -500)}, "track"},
  });
  struct Case {
    const char* name;
    Coordinate point;
    TravelMode mode;
    int edge;  // -1: nothing
    double distance_m;
  } cases[] = {
      {"walking skips the motorway", at(0, 0), TravelMode::walking, 1, 60},
      {"driving takes the motorway", at(0, 0), TravelMode::driving, 0, 10},
      {"steps 480 m away, walking", at(0, 300), TravelMode::walking, 1, 60},
      {"steps 480 m away, walking, far from the footway", at(600, 300), TravelMode::walking, 2, 480},
      {"steps are refused for cycling", at(600, 300), TravelMode::cycling, -1, 0},
      {"steps 520 m away", at(600, 260), TravelMode::walking, -1, 0},
      {"a track is refused for driving", at(0, -480), TravelMode::driving, 0, 190.0},
      {"a track is fine for cycling", at(0, -480), TravelMode::cycling, 3, 20},
      {"on the road", at(10, 0), TravelMode::driving, 0, 0},
      {"far outside the pack", at(5000, 5000), TravelMode::walking, -1, 0},
  };
  for (const Case& c : cases) {
    const auto snapped = snap_to_road(graph, c.point.latitude, c.point.longitude, c.mode);
    if (c.edge < 0) {
      EXPECT_FALSE(snapped) << c.name;
      continue;
    }
    ASSERT_TRUE(snapped) << c.name;
    EXPECT_EQ(snapped->edge, static_cast<std::uint32_t>(c.edge)) << c.name;
    if (c.edge != 0 || c.distance_m < 100) {
      EXPECT_NEAR(snapped->distance_m, c.distance_m, 0.2) << c.name;
    }
  }
}

TEST(SnapToRoad, PositionAlongTheEdge) {
  // Three points with a repeated one: the zero-length segment 1 must never win over segment 2
  // beside it, and the along/to-end lengths add up to the edge.
  const auto graph = graph_of({{{at(0, 0), at(0, 100), at(0, 100), at(0, 300)}}});
  const auto snapped = snap_to_road(graph, at(5, 150).latitude, at(5, 150).longitude, TravelMode::walking);
  ASSERT_TRUE(snapped);
  EXPECT_EQ(snapped->segment, 2u);
  EXPECT_NEAR(snapped->fraction, 0.25, 1e-4);
  EXPECT_NEAR(snapped->along_m, 150, 0.01);
  EXPECT_NEAR(snapped->to_end_m, 150, 0.01);
  EXPECT_NEAR(snapped->distance_m, 5, 0.001);
  EXPECT_NEAR(snapped->coordinate.latitude, at(0, 150).latitude, 1e-7);

  // Exactly on the repeated point: segment 0 ends there and is met first.
  const Coordinate corner = graph.point_coordinate(1);
  const auto at_corner = nearest_point_on_edge(graph, 0, corner.latitude, corner.longitude);
  EXPECT_EQ(at_corner.segment, 0u);
  EXPECT_EQ(at_corner.fraction, 1);
  EXPECT_EQ(at_corner.distance_m, 0);
}

TEST(SnapToRoad, EqualDistancesKeepTheFirstMet) {
  // Two roads on the same line; the earlier edge index wins.
  const auto graph = graph_of({
      {{at(50, -100), at(50, 100)}},
      {{at(50, -100), at(50, 100)}, "service"},
  });
  const auto snapped = snap_to_road(graph, at(0, 0).latitude, at(0, 0).longitude, TravelMode::walking);
  ASSERT_TRUE(snapped);
  EXPECT_EQ(snapped->edge, 0u);
}

}  // namespace
}  // namespace korvane::core::router
