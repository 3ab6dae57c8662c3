/*
 * Tests the road graph pieces: road class name lookup, the spherical geometry helpers, the chunked
 * parallel loop, the node interner, and the snapping grid that test::graph_of builds from edge
 * specs. The reference namespace restates the spherical formulas step by step, and the geometry
 * and grid tests compare the shared-part helpers with it by exact equality, not a tolerance. The
 * larger graph tests recompute edge lengths, node ids and every cell's edge list on their own and
 * compare them edge by edge, so any change in arithmetic order shows up here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <stdexcept>

#include "core/roads/geo.hpp"
#include "core/roads/parallel_chunks.hpp"
#include "core/roads/road_class.hpp"
#include "core/roads/snap_grid.hpp"
#include "roads_test_packs.hpp"

namespace korvane::core::roads {
namespace {

// Lookup is exact. A capital letter, a trailing space or an empty name matches nothing and gives
// 22, the same id an empty class table line yields in the pack reader tests.
TEST(RoadClass, NamesMapExactly) {
  EXPECT_EQ(road_class_id("motorway"), 0);
  EXPECT_EQ(road_class_id("living_street"), 13);
  EXPECT_EQ(road_class_id("corridor"), 21);
  EXPECT_EQ(road_class_id("Residential"), 22);
  EXPECT_EQ(road_class_id("residential "), 22);
  EXPECT_EQ(road_class_id(""), 22);
  // Every id below other_road_class must survive a round trip through its name. other_road_class
  // itself is not part of the loop.
  for (std::uint8_t id = 0; id < other_road_class; ++id) {
    EXPECT_EQ(road_class_id(road_class_name(id)), id);
  }
}

TEST(Geo, SphericalHelpers) {
  // With the 6'371'008.8 m radius, 0.001 degree of longitude on the equator is 6'371'008.8 × π/180
  // × 0.001 ≈ 111.195 m.
  EXPECT_NEAR(haversine_m({0, 0}, {0, 0.001}), 111.195, 0.0005);
  const Coordinate a{53.5, 13.2};
  // b lies 0.3 m north of a, which is under the 0.5 m cut in reference::intermediate. The midpoint
  // therefore comes from plain linear interpolation, and exact equality checks that branch.
  const Coordinate b{53.5 + 0.3 / metres_per_degree, 13.2};
  const Coordinate mid = intermediate_point(a, b, 0.5);
  EXPECT_EQ(mid.latitude, a.latitude + (b.latitude - a.latitude) * 0.5);
  EXPECT_EQ(mid.longitude, a.longitude);
  const Coordinate far{53.6, 13.4};
  // Fractions outside 0..1 are clamped, so -1 returns a and 2 returns far.
  EXPECT_EQ(intermediate_point(a, far, -1).latitude, a.latitude);
  EXPECT_EQ(intermediate_point(a, far, 2).longitude, far.longitude);
  const Coordinate quarter = intermediate_point(a, far, 0.25);
  // A quarter of the fraction must give a quarter of the great-circle distance.
  EXPECT_NEAR(haversine_m(a, quarter), haversine_m(a, far) * 0.25, 1e-6);
  EXPECT_NEAR(initial_bearing_deg({0, 0}, {0, 1}), 90, 1e-9);
  EXPECT_NEAR(initial_bearing_deg({0, 0}, {-1, 0}), 180, 1e-9);
  // The points are about 22 m apart across the antimeridian, so the bearing path is taken. The
  // midpoint's longitude is 180, and the wrap fmod(180 + 540, 360) - 180 turns it into -180.
  EXPECT_EQ(intermediate_point({0, 179.9999}, {0, -179.9999}, 0.5).longitude, -180);
}

// The spherical formulas written out step by step, as reference for the helpers that share
// their parts between many points.
namespace reference {

// Converts by the same radians_per_degree constant the production helpers use, so the results can
// match to the bit.
double radians(double degrees) { return degrees * radians_per_degree; }

// 12'742'017.6 is twice the 6'371'008.8 m radius that move's callers divide by. asin(sqrt(h)) is
// half the central angle, which is why the diameter appears.
double haversine(Coordinate a, Coordinate b) {
  const double phi1 = radians(a.latitude);
  const double phi2 = radians(b.latitude);
  const double half_dphi = std::sin((phi2 - phi1) / 2);
  const double half_dlambda = std::sin((radians(b.longitude) - radians(a.longitude)) / 2);
  const double h = half_dphi * half_dphi + std::cos(phi1) * std::cos(phi2) * half_dlambda * half_dlambda;
  return 12'742'017.6 * std::asin(std::sqrt(h));
}

// atan2 returns a value in -180..180 degrees. Adding 360 and taking fmod 360 maps it into [0,
// 360), so due west comes out as 270, not -90.
double bearing(Coordinate a, Coordinate b) {
  const double phi1 = radians(a.latitude);
  const double phi2 = radians(b.latitude);
  const double dlambda = radians(b.longitude) - radians(a.longitude);
  const double theta = std::atan2(std::sin(dlambda) * std::cos(phi2),
                                  std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlambda));
  return std::fmod(theta / radians_per_degree + 360.0, 360.0);
}

// delta is an angular distance in radians, not metres. The latitude is clamped to ±90 in case
// rounding pushes it past the pole, and the longitude is wrapped into [-180, 180).
Coordinate move(Coordinate a, double bearing_deg, double delta) {
  const double phi1 = radians(a.latitude);
  const double theta = radians(bearing_deg);
  const double phi = std::asin(std::sin(phi1) * std::cos(delta) + std::cos(phi1) * std::sin(delta) * std::cos(theta));
  const double lambda = radians(a.longitude) + std::atan2(std::sin(theta) * std::sin(delta) * std::cos(phi1),
                                                          std::cos(delta) - std::sin(phi1) * std::sin(phi));
  return Coordinate{std::clamp(phi / radians_per_degree, -90.0, 90.0),
                    std::fmod(lambda / radians_per_degree + 540.0, 360.0) - 180.0};
}

// The end fractions return the inputs themselves, so they are bit-exact. Below 0.5 m the degrees
// are interpolated linearly. Otherwise the point moves along the initial bearing by f of the
// angular distance.
Coordinate intermediate(Coordinate a, Coordinate b, double fraction) {
  const double f = std::clamp(fraction, 0.0, 1.0);
  if (f == 0.0) return a;
  if (f == 1.0) return b;
  const double d = haversine(a, b);
  if (d < 0.5) {
    return Coordinate{a.latitude + (b.latitude - a.latitude) * f, a.longitude + (b.longitude - a.longitude) * f};
  }
  return move(a, bearing(a, b), f * d / 6'371'008.8);
}

// Builds the expected cell list of a polyline: each cell once, in the order it is first touched.
// points must not be empty. Each segment is cut into n = ceil(length / half a cell) pieces, and
// the inner fractions k/n are sampled. For example, with 100 m cells a 120 m segment gives n = 3,
// sampled at 1/3 and 2/3. When n is below 2, only the end point is added.
std::vector<std::uint32_t> rasterised(const SnapGrid& grid, const std::vector<Coordinate>& points) {
  std::vector<std::uint32_t> cells;
  const auto add = [&](Coordinate point) {
    // A linear search keeps the first-touch order. A repeated cell is skipped rather than moved.
    if (std::ranges::find(cells, grid.cell_of(point)) == cells.end()) cells.push_back(grid.cell_of(point));
  };
  add(points.front());
  for (std::size_t i = 1; i < points.size(); ++i) {
    const double n = std::ceil(haversine(points[i - 1], points[i]) / (grid.cell_size_m * 0.5));
    for (double k = 1; n >= 2 && k < n; ++k) {
      add(intermediate(points[i - 1], points[i], k / n));
    }
    add(points[i]);
  }
  return cells;
}

}  // namespace reference

// Lengths, snapping grids and routes depend on these values to the last bit, so the helpers that
// compute the shared parts once must give exactly what the formulas give.
TEST(Geo, SharedPartsGiveTheFormulasExactly) {
  // A fixed seed makes the 2000 random pairs the same on every run.
  std::mt19937_64 random(35);
  std::uniform_real_distribution<double> latitude(-89.9, 89.9);
  std::uniform_real_distribution<double> longitude(-180, 180);
  std::uniform_real_distribution<double> nearby(-0.002, 0.002);
  // Hand-picked cases: identical points, 0.3 m apart (the linear branch), across the antimeridian,
  // about 100 m north, and about 100 m east at latitude 53.5.
  std::vector<std::pair<Coordinate, Coordinate>> pairs = {
      {{53.5, 13.2}, {53.5, 13.2}},
      {{53.5, 13.2}, {53.5 + 0.3 / metres_per_degree, 13.2}},
      {{0, 179.9999}, {0, -179.9999}},
      {{53.5, 13.2}, {53.5009, 13.2}},
      {{53.5, 13.2}, {53.5, 13.2015}},
  };
  for (int i = 0; i < 2000; ++i) {
    const Coordinate a{latitude(random), longitude(random)};
    // Odd rounds pair a with any point on earth, and even rounds pair it with a point within 0.002
    // degrees. This exercises long and short great circles equally.
    pairs.emplace_back(a, i % 2 ? Coordinate{latitude(random), longitude(random)}
                                : Coordinate{a.latitude + nearby(random), a.longitude + nearby(random)});
  }
  for (const auto& [a, b] : pairs) {
    const GreatCircle circle(a, b);
    // ASSERT_EQ rather than ASSERT_NEAR: GreatCircle and the free helpers must equal the
    // step-by-step formulas bit for bit.
    ASSERT_EQ(circle.length_m(), reference::haversine(a, b));
    ASSERT_EQ(haversine_m(a, b), reference::haversine(a, b));
    ASSERT_EQ(initial_bearing_deg(a, b), reference::bearing(a, b));
    const GreatCircle::Walk walk = circle.walk();
    // The fractions include values below 0 and above 1, so walk.at must clamp exactly as the
    // reference does.
    for (const double fraction : {-0.5, 0.0, 1.0 / 3, 0.5, 0.9, 1.0, 1.5}) {
      const Coordinate expected = reference::intermediate(a, b, fraction);
      ASSERT_EQ(walk.at(fraction), expected) << a.latitude << "," << a.longitude << " " << fraction;
      ASSERT_EQ(intermediate_point(a, b, fraction), expected);
    }
    const Coordinate moved = destination_point(a, 123.4, 5'000);
    // destination_point takes metres while reference::move takes radians, hence the division by
    // the radius.
    ASSERT_EQ(moved, reference::move(a, 123.4, 5'000 / 6'371'008.8));
  }
}

TEST(ParallelChunks, EveryChunkRunsOnceAndFailuresReachTheCaller) {
  // 100'003 items do not divide by 37 chunks, so the chunks differ in size.
  const std::size_t count = 100'003;
  const std::size_t chunks = 37;
  // The counters are atomic because chunks may run concurrently.
  std::vector<std::atomic<int>> seen(count);
  for_each_chunk(count, chunks, [&](std::size_t chunk, ChunkRange range) {
    // Each callback's range must be the one chunk_range gives for that chunk index.
    EXPECT_EQ(range.begin, chunk_range(count, chunks, chunk).begin);
    for (std::size_t i = range.begin; i < range.end; ++i) {
      ++seen[i];
    }
  });
  EXPECT_TRUE(std::ranges::all_of(seen, [](const std::atomic<int>& times) { return times == 1; }));
  // The last chunk ends exactly at count, so no tail is left out.
  EXPECT_EQ(chunk_range(count, chunks, chunks - 1).end, count);
  EXPECT_EQ(chunk_count_for(10, 100), 1u);
  // A million items must be split into at least as many chunks as usable cores, up to 1000.
  EXPECT_GE(chunk_count_for(1'000'000, 1'000), std::min<std::size_t>(usable_cores(), 1'000));

  // An exception thrown in one chunk must come out of for_each_chunk to the caller.
  EXPECT_THROW(for_each_chunk(count, chunks,
                              [](std::size_t chunk, ChunkRange) {
                                if (chunk == 20) throw std::runtime_error("chunk 20");
                              }),
               std::runtime_error);
}

// Enough edges that reading and grid building split them into several chunks: a jittered street
// grid with bent streets (several points each, some crossing many cells) and one-way streets.
RoadGraph city_of_many_chunks() {
  // 150 × 150 corners, each with a bent east street and a north street, plus a primary road at
  // every 97th corner: 2 × 22'500 + 232 = 45'232 edges.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> jitter(-0.0002, 0.0002);
  std::vector<test::EdgeSpec> edges;
  constexpr int streets = 150;
  constexpr double spacing = 0.0009;
  for (int row = 0; row < streets; ++row) {
    for (int column = 0; column < streets; ++column) {
      // Longitude steps are 1.6 times the latitude steps. Since cos 53.4° ≈ 0.6, the blocks come
      // out close to square.
      const Coordinate corner{53.4 + row * spacing, 13.1 + column * spacing * 1.6};
      const Coordinate east{corner.latitude, corner.longitude + spacing * 1.6};
      const Coordinate north{corner.latitude + spacing, corner.longitude};
      edges.push_back({{corner, {corner.latitude + jitter(random), corner.longitude + 0.0007}, east}});
      // Every fifth corner by row + column gets a footway. Columns that are multiples of 7 get
      // forward-only streets.
      edges.push_back({{corner, north}, (row + column) % 5 ? "residential" : "footway",
                       column % 7 ? EdgeDirection::both_ways : EdgeDirection::forward});
      if ((row * streets + column) % 97 == 0) {
        // A long straight road across many cells.
        edges.push_back({{corner, {corner.latitude + 0.03, corner.longitude + 0.05}}, "primary"});
      }
    }
  }
  return test::graph_of(edges);
}

// Segments of about half a cell, the length from which a segment is sampled, in every
// direction and at latitudes far apart.
TEST(SnapGrid, SegmentsNearHalfACellAreSampledAsTheFormulasSay) {
  // Each edge is a step of 49–51 m followed by a segment three times as long. Consecutive edges
  // start where the last step ended, so the walk chains across the area.
  std::mt19937_64 random(50);
  std::uniform_real_distribution<double> length(49.0, 51.0);
  std::uniform_real_distribution<double> bearing(0, 360);
  for (const double latitude : {-70.0, -1.0, 0.0, 47.0, 53.5, 69.9}) {
    std::vector<test::EdgeSpec> edges;
    Coordinate at{latitude, 13.2};
    for (int i = 0; i < 400; ++i) {
      const Coordinate next = destination_point(at, bearing(random), length(random));
      edges.push_back({{at, next, destination_point(next, bearing(random), length(random) * 3)}});
      at = next;
    }
    const RoadGraph graph = test::graph_of(edges);
    // The production rasteriser must list the same cells in the same order as
    // reference::rasterised, for every edge.
    for (std::uint32_t edge = 0; edge < graph.edges.size(); ++edge) {
      ASSERT_EQ(rasterise_edge(graph.grid, graph, edge), reference::rasterised(graph.grid, graph.edge_points(edge)))
          << latitude << " " << edge;
    }
  }
}

TEST(RoadGraph, LargeGraphsReadAndGridAsEdgeByEdge) {
  const RoadGraph graph = city_of_many_chunks();
  ASSERT_GT(graph.edges.size(), 45'000u);

  // Lengths: each segment by the flat formula, summed in order; node ids in order of first use.
  NodeInterner interner(1);
  for (const RoadEdge& edge : graph.edges) {
    double length = 0;
    for (std::uint32_t i = 1; i < edge.point_count; ++i) {
      const PackPoint a = graph.points[edge.first_point + i - 1];
      const PackPoint b = graph.points[edge.first_point + i];
      const double s = graph.scale;
      // Points are integers divided by scale. The flat formula scales the longitude difference by
      // the cosine of the mean latitude. 111195.08023353292 is 6'371'008.8 × π/180 metres per
      // degree.
      const double mean_lat = (static_cast<double>(a.lat) + b.lat) / (2 * s) * (M_PI / 180.0);
      const double east = (static_cast<double>(b.lon) - a.lon) / s * 111195.08023353292 * std::cos(mean_lat);
      const double north = (static_cast<double>(b.lat) - a.lat) / s * 111195.08023353292;
      length += std::sqrt(east * east + north * north);
    }
    // length_m is stored as a float, so the double sum is cast before the exact comparison.
    // Summing the segments in another order could change the low bits.
    ASSERT_EQ(edge.length_m, static_cast<float>(length));
    // Interning the first point and then the last point of each edge reproduces the first-use
    // order of node ids.
    ASSERT_EQ(edge.from, interner.intern_node(graph.points[edge.first_point]));
    ASSERT_EQ(edge.to, interner.intern_node(graph.points[edge.first_point + edge.point_count - 1]));
  }
  EXPECT_EQ(interner.take_nodes(), graph.nodes);

  // Each edge's cells: every segment sampled by the spherical formulas, the points themselves,
  // each cell once in the order first touched.
  const SnapGrid& grid = graph.grid;
  for (std::uint32_t edge = 0; edge < graph.edges.size(); ++edge) {
    ASSERT_EQ(rasterise_edge(grid, graph, edge), reference::rasterised(grid, graph.edge_points(edge))) << edge;
  }

  // The grid: every edge's cells counted, then each edge written into its cells in edge order.
  std::vector<std::vector<std::uint32_t>> expected(std::size_t{grid.columns} * grid.rows);
  for (std::uint32_t edge = 0; edge < graph.edges.size(); ++edge) {
    for (std::uint32_t cell : rasterise_edge(grid, graph, edge)) {
      expected[cell].push_back(edge);
    }
  }
  std::size_t filled = 0;
  for (std::uint32_t cell = 0; cell < expected.size(); ++cell) {
    const auto found = grid.cell_edges(cell);
    ASSERT_EQ(std::vector<std::uint32_t>(found.begin(), found.end()), expected[cell]) << cell;
    // Counts the non-empty cells. grid.cells must hold exactly those and no empty ones.
    filled += !expected[cell].empty();
  }
  EXPECT_EQ(grid.cells.size(), filled);
}

// Sets only the four bounds. Every other header field keeps its default.
PackHeader bounds(double min_lon, double min_lat, double max_lon, double max_lat) {
  PackHeader header;
  header.min_lon = min_lon;
  header.min_lat = min_lat;
  header.max_lon = max_lon;
  header.max_lat = max_lat;
  return header;
}

TEST(SnapGrid, SizeFollowsBoundsAndIsCapped) {
  // One degree is about 111'195 m, so 100 m cells need ceil(1111.95) = 1112 columns and rows.
  const SnapGrid one_degree = plan_snap_grid(bounds(0, 0, 1, 1));
  EXPECT_EQ(one_degree.columns, 1112u);
  EXPECT_EQ(one_degree.rows, 1112u);
  EXPECT_NEAR(one_degree.cell_size_m, 100, 1e-6);

  // Three degrees would need 3336 cells per side at 100 m. The cell grows to 200 m instead, giving
  // 1668.
  const SnapGrid three_degrees = plan_snap_grid(bounds(0, -1.5, 3, 1.5));
  EXPECT_EQ(three_degrees.columns, 1668u);
  EXPECT_EQ(three_degrees.rows, 1668u);
  EXPECT_NEAR(three_degrees.cell_size_m, 200, 1e-6);

  const SnapGrid polar = plan_snap_grid(bounds(0, 89.85, 0.5, 89.95));
  // Near the pole, the width in degrees of a 100 m cell is computed with a cosine of 0.01. The
  // true cosine at these latitudes is lower, so the column count stays bounded.
  EXPECT_DOUBLE_EQ(polar.cell_width, 100 / (metres_per_degree * 0.01));

  const SnapGrid point = plan_snap_grid(bounds(13, 53, 13, 53));
  // Bounds with zero area still give a single cell.
  EXPECT_EQ(point.columns * point.rows, 1u);
}

TEST(SnapGrid, ListsEachEdgeInEveryCellItCrosses) {
  // An east-west road 1 km long and a short north-south one crossing its middle.
  const double lat = 53.5;
  // km_lon is 1 km of longitude at latitude 53.5.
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
  // Edge 0 heads every cell list in its row across all columns, so the 1 km road spans the grid's
  // full width.
  EXPECT_EQ(cells_with_first.size(), grid.columns);
  const auto crossing = rasterise_edge(grid, graph, 1);
  std::vector<std::uint32_t> unique = crossing;
  std::ranges::sort(unique);
  // std::ranges::unique returning an empty tail means the crossing road lists no cell twice.
  EXPECT_EQ(std::ranges::unique(unique).begin(), unique.end());
  EXPECT_EQ(crossing.front(), grid.cell_of({lat - 0.001, 13.0 + km_lon / 2}));
  // The crossing road spans all rows, and with no duplicates it lists exactly one cell per row.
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
  // The bounds cover over a million cells, yet the grid must stay under 4 KiB. Storage therefore
  // grows with filled cells, not with the area.
  EXPECT_GT(std::uint64_t{grid.columns} * grid.rows, 1'000'000u);
  EXPECT_LT(grid.memory_bytes(), 4'096u);
  // offsets holds one more entry than cells, so each stored cell's edges lie between two
  // consecutive offsets.
  EXPECT_EQ(grid.cells.size() + 1, grid.offsets.size());
  EXPECT_TRUE(std::ranges::is_sorted(grid.cells));
  // Every edge is still found in the cells it touches, and empty cells hold nothing.
  for (std::uint32_t edge = 0; edge < graph.edges.size(); ++edge) {
    for (std::uint32_t cell : rasterise_edge(grid, graph, edge)) {
      EXPECT_TRUE(std::ranges::find(grid.cell_edges(cell), edge) != grid.cell_edges(cell).end());
    }
  }
  // A point between the town and the far road lies in an empty cell, which must list no edges.
  EXPECT_TRUE(grid.cell_edges(grid.cell_of({54.0, 14.0})).empty());
}

TEST(RoadGraph, NodesAreSharedEndPointsOnly) {
  // Edge 1 ends on edge 0's inner point; edge 2 starts at edge 0's last point.
  const RoadGraph graph = test::graph_of({
      {{{53.50, 13.20}, {53.50, 13.21}, {53.50, 13.22}}},
      {{{53.51, 13.21}, {53.50, 13.21}}},
      {{{53.50, 13.22}, {53.51, 13.23}}, "residential", EdgeDirection::forward},
  });
  // Nodes are only edge end points: both ends of edge 0, both ends of edge 1, and the far end of
  // edge 2. Edge 2 starts on edge 0's last point and edge 1 ends on edge 0's inner point, which
  // gives 5 nodes.
  EXPECT_EQ(graph.nodes.size(), 5u);
  EXPECT_EQ(graph.edges[2].from, graph.edges[0].to);
  EXPECT_NE(graph.edges[1].to, graph.edges[0].from);
  // Edge 2 is forward-only, so its end has no leaving arc in the directed adjacency but has one in
  // both_ways.
  EXPECT_EQ(graph.directed.leaving(graph.edges[2].to).size(), 0u);
  EXPECT_EQ(graph.both_ways().leaving(graph.edges[2].to).size(), 1u);
  const auto points = graph.edge_points(0);
  ASSERT_EQ(points.size(), 3u);
  // The inner point stays in the edge's geometry even though it is not a node.
  EXPECT_DOUBLE_EQ(points[1].longitude, 13.21);
}

TEST(RoadGraph, ArcsCarryTheirEdgesClassAndLength) {
  const RoadGraph graph = test::graph_of({
      {{{53.50, 13.20}, {53.50, 13.21}}, "primary"},
      {{{53.50, 13.21}, {53.51, 13.21}}, "footway", EdgeDirection::backward},
      {{{53.51, 13.21}, {53.50, 13.20}}, "cycleway", EdgeDirection::forward},
  });
  // Both adjacencies are checked, covering both_ways, backward and forward edges.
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
  // The interner is sized for one node but receives 1000 distinct points. The second round repeats
  // them and must get the same ids back.
  NodeInterner interner(1);
  for (int round = 0; round < 2; ++round) {
    for (std::int32_t i = 0; i < 1000; ++i) {
      EXPECT_EQ(interner.intern_node(PackPoint{i, -i}), static_cast<std::uint32_t>(i)) << round;
    }
  }
  // The repeated round adds no nodes.
  EXPECT_EQ(interner.node_count(), 1000u);
  EXPECT_EQ(interner.take_nodes()[999], (PackPoint{999, -999}));
}

}  // namespace
}  // namespace korvane::core::roads
