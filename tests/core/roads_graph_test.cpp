#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/roads/geo.hpp"
#include "core/roads/road_class.hpp"
#include "core/roads/snap_grid.hpp"
#include "roads_test_packs.hpp"

namespace korvane::core::roads {
namespace {

TEST(RoadClass, NamesMapExactly) {
  EXPECT_EQ(road_class_id("motorway"), 0);
  EXPECT_EQ(road_class_id("living_street"), 13);
  EXPECT_EQ(road_class_id("corridor"), 21);
  EXPECT_EQ(road_class_id("Residential"), 22);
  EXPECT_EQ(road_class_id("residential "), 22);
  EXPECT_EQ(road_class_id(""), 22);
  for (std::uint8_t id = 0; id < other_road_class; ++id) {
    EXPECT_EQ(road_class_id(road_class_name(id)), id);
  }
}

TEST(Geo, SphericalHelpers) {
  EXPECT_NEAR(haversine_m({0, 0}, {0, 0.001}), 111.195, 0.0005);
  const Coordinate a{53.5, 13.2};
  const Coordinate b{53.5 + 0.3 / metres_per_degree, 13.2};
  const Coordinate mid = intermediate_point(a, b, 0.5);
  EXPECT_EQ(mid.latitude, a.latitude + (b.latitude - a.latitude) * 0.5);
  EXPECT_EQ(mid.longitude, a.longitude);
  const Coordinate far{53.6, 13.4};
  EXPECT_EQ(intermediate_point(a, far, -1).latitude, a.latitude);
  EXPECT_EQ(intermediate_point(a, far, 2).longitude, far.longitude);
  const Coordinate quarter = intermediate_point(a, far, 0.25);
  EXPECT_NEAR(haversine_m(a, quarter), haversine_m(a, far) * 0.25, 1e-6);
  EXPECT_NEAR(initial_bearing_deg({0, 0}, {0, 1}), 90, 1e-9);
  EXPECT_NEAR(initial_bearing_deg({0, 0}, {-1, 0}), 180, 1e-9);
  EXPECT_EQ(intermediate_point({0, 179.9999}, {0, -179.9999}, 0.5).longitude, -180);
}

PackHeader bounds(double min_lon, double min_lat, double max_lon, double max_lat) {
  PackHeader header;
  header.min_lon = min_lon;
  header.min_lat = min_lat;
  header.max_lon = max_lon;
  header.max_lat = max_lat;
  return header;
}

TEST(SnapGrid, SizeFollowsBoundsAndIsCapped) {
  const SnapGrid one_degree = plan_snap_grid(bounds(0, 0, 1, 1));
  EXPECT_EQ(one_degree.columns, 1112u);
  EXPECT_EQ(one_degree.rows, 1112u);
  EXPECT_NEAR(one_degree.cell_size_m, 100, 1e-6);

  const SnapGrid three_degrees = plan_snap_grid(bounds(0, -1.5, 3, 1.5));
  EXPECT_EQ(three_degrees.columns, 1668u);
  EXPECT_EQ(three_degrees.rows, 1668u);
  EXPECT_NEAR(three_degrees.cell_size_m, 200, 1e-6);

  const SnapGrid polar = plan_snap_grid(bounds(0, 89.85, 0.5, 89.95));
  EXPECT_DOUBLE_EQ(polar.cell_width, 100 / (metres_per_degree * 0.01));

  const SnapGrid point = plan_snap_grid(bounds(13, 53, 13, 53));
  EXPECT_EQ(point.columns * point.rows, 1u);
}

TEST(SnapGrid, ListsEachEdgeInEveryCellItCrosses) {
  // An east-west road 1 km long and a short north-south one crossing its middle.
  const double lat = 53.5;
  const double km_lon = 1000 / (metres_per_degree * std::cos(lat * radians_per_degree));
  const RoadGraph graph = test::graph_of({
      {{{lat, 13.0}, {lat, 13.0 + km_lon}}},
      {{{lat - 0.001, 13.0 + km_lon / 2}, {lat + 0.001, 13.0 + km_lon / 2}}},
  });
  const SnapGrid& grid = graph.grid;
  const std::uint32_t row = grid.row_of(lat);
  std::vector<std::uint32_t> cells_with_first;
  for (std::uint32_t column = 0; column < grid.columns; ++column) {
    const auto edges = grid.cell_edges(column + grid.columns * row);
    EXPECT_TRUE(std::ranges::is_sorted(edges));
    if (!edges.empty() && edges.front() == 0) {
      cells_with_first.push_back(column);
    }
  }
  EXPECT_EQ(cells_with_first.size(), grid.columns);
  const auto crossing = rasterise_edge(grid, graph, 1);
  std::vector<std::uint32_t> unique = crossing;
  std::ranges::sort(unique);
  EXPECT_EQ(std::ranges::unique(unique).begin(), unique.end());
  EXPECT_EQ(crossing.front(), grid.cell_of({lat - 0.001, 13.0 + km_lon / 2}));
  EXPECT_EQ(crossing.size(), grid.rows);
}

TEST(SnapGrid, SparseBoundsStoreOnlyCellsWithRoads) {
  // A small town and one far-off way an extract kept whole: bounds of about 110 x 130 km whose
  // cells are nearly all empty.
  std::vector<test::EdgeSpec> edges;
  for (int i = 0; i < 20; ++i) {
    edges.push_back({{{53.50 + i * 0.001, 13.20}, {53.50 + i * 0.001, 13.21}}});
  }
  edges.push_back({{{54.50, 15.20}, {54.50, 15.201}}});
  const RoadGraph graph = test::graph_of(edges);
  const SnapGrid& grid = graph.grid;
  EXPECT_GT(std::uint64_t{grid.columns} * grid.rows, 1'000'000u);
  EXPECT_LT(grid.memory_bytes(), 4'096u);
  EXPECT_EQ(grid.cells.size() + 1, grid.offsets.size());
  EXPECT_TRUE(std::ranges::is_sorted(grid.cells));
  // Every edge is still found in the cells it touches, and empty cells hold nothing.
  for (std::uint32_t edge = 0; edge < graph.edges.size(); ++edge) {
    for (std::uint32_t cell : rasterise_edge(grid, graph, edge)) {
      EXPECT_TRUE(std::ranges::find(grid.cell_edges(cell), edge) != grid.cell_edges(cell).end());
    }
  }
  EXPECT_TRUE(grid.cell_edges(grid.cell_of({54.0, 14.0})).empty());
}

TEST(RoadGraph, NodesAreSharedEndPointsOnly) {
  // Edge 1 ends on edge 0's inner point; edge 2 starts at edge 0's last point.
  const RoadGraph graph = test::graph_of({
      {{{53.50, 13.20}, {53.50, 13.21}, {53.50, 13.22}}},
      {{{53.51, 13.21}, {53.50, 13.21}}},
      {{{53.50, 13.22}, {53.51, 13.23}}, "residential", EdgeDirection::forward},
  });
  EXPECT_EQ(graph.nodes.size(), 5u);
  EXPECT_EQ(graph.edges[2].from, graph.edges[0].to);
  EXPECT_NE(graph.edges[1].to, graph.edges[0].from);
  EXPECT_EQ(graph.directed.leaving(graph.edges[2].to).size(), 0u);
  EXPECT_EQ(graph.both_ways().leaving(graph.edges[2].to).size(), 1u);
  const auto points = graph.edge_points(0);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_DOUBLE_EQ(points[1].longitude, 13.21);
}

TEST(RoadGraph, ArcsCarryTheirEdgesClassAndLength) {
  const RoadGraph graph = test::graph_of({
      {{{53.50, 13.20}, {53.50, 13.21}}, "primary"},
      {{{53.50, 13.21}, {53.51, 13.21}}, "footway", EdgeDirection::backward},
      {{{53.51, 13.21}, {53.50, 13.20}}, "cycleway", EdgeDirection::forward},
  });
  for (const Adjacency* adjacency : {&graph.directed, &graph.both_ways()}) {
    ASSERT_FALSE(adjacency->arcs.empty());
    for (const Arc& arc : adjacency->arcs) {
      EXPECT_EQ(arc.road_class, graph.edges[arc.edge].road_class) << arc.edge;
      EXPECT_EQ(arc.length_m, graph.edges[arc.edge].length_m) << arc.edge;
    }
  }
}

// A pack may declare fewer nodes than its edges hold (it then fails its count check); the
// interner must still give every distinct point one id, past the size it was made for.
TEST(RoadGraph, InternerKeepsIdsPastItsExpectedSize) {
  NodeInterner interner(1);
  for (int round = 0; round < 2; ++round) {
    for (std::int32_t i = 0; i < 1000; ++i) {
      EXPECT_EQ(interner.intern_node(PackPoint{i, -i}), static_cast<std::uint32_t>(i)) << round;
    }
  }
  EXPECT_EQ(interner.node_count(), 1000u);
  EXPECT_EQ(interner.take_nodes()[999], (PackPoint{999, -999}));
}

}  // namespace
}  // namespace korvane::core::roads
