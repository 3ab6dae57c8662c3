/*
 * Tests the packbuild pipeline on small OpenStreetMap XML extracts. Helpers write nine fixed nodes
 * plus the given ways to a temporary file, read them with read_road_ways and split them into pack
 * contents. The tests cover junction and loop splitting (with a round trip through
 * encode_road_pack and parse_road_pack), the oneway and access tag rules, the counting of ways
 * with absent nodes, and identical bytes in Morton order across builds.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/roads/pack_reader.hpp"
#include "core/roads/road_class.hpp"
#include "edge_split.hpp"
#include "road_ways.hpp"

namespace korvane::packbuild {
namespace {

using core::roads::EdgeDirection;

// Nodes 1..9 on a 0.001° lattice; ways as given.
std::string extract(const std::string& ways) {
  std::string xml = "<?xml version='1.0' encoding='UTF-8'?>\n<osm version='0.6' generator='test'>\n";
  // Latitude, longitude pairs for nodes 1 to 9; to_string prints six decimals.
  const double places[][2] = {{53.500, 13.200}, {53.500, 13.201}, {53.500, 13.202}, {53.501, 13.201},
                              {53.499, 13.201}, {53.501, 13.202}, {53.501, 13.200}, {53.502, 13.200},
                              {53.502, 13.201}};
  for (int i = 0; i < 9; ++i) {
    // i % 9 + 1 keeps the value to one digit after the fixed "0", and every node gets a different
    // timestamp.
    xml += "<node id='" + std::to_string(i + 1) + "' version='1' timestamp='2024-05-0" + std::to_string(i % 9 + 1) +
           "T00:00:00Z' lat='" + std::to_string(places[i][0]) + "' lon='" + std::to_string(places[i][1]) + "'/>\n";
  }
  return xml + ways + "</osm>\n";
}

std::string way(int id, std::initializer_list<int> nodes, const std::string& tags) {
  std::string xml = "<way id='" + std::to_string(id) + "' version='1' timestamp='2024-01-01T00:00:00Z'>";
  for (int node : nodes) {
    xml += "<nd ref='" + std::to_string(node) + "'/>";
  }
  return xml + tags + "</way>\n";
}

std::string tag(const std::string& key, const std::string& value) {
  return "<tag k='" + key + "' v='" + value + "'/>";
}

RoadWays read(const std::string& ways) {
  // The process id in the name keeps test binaries running at the same time from sharing one file.
  const auto path = std::filesystem::temp_directory_path() / ("korvane-packbuild-" + std::to_string(::getpid()) + ".osm");
  // The temporary stream is flushed and closed at the end of this statement, before the file is
  // read.
  std::ofstream(path) << extract(ways);
  RoadWays roads = read_road_ways(path);
  std::filesystem::remove(path);
  return roads;
}

core::roads::PackContents build(const std::string& ways) {
  // PackStrings in field order: name, source, attribution, osm_unix 1, built_unix 2.
  return split_into_edges(read(ways), {"Test", "test.osm", "© OpenStreetMap contributors", 1, 2});
}

TEST(Packbuild, SplitsAtJunctionsAndClosedWays) {
  // Way 10 runs 1-2-3 and way 11 crosses it at 2 (4-2-5); way 12 is a closed loop 7-8-9-7;
  // a footway area and a building are left out.
  const auto contents = build(way(10, {1, 2, 3}, tag("highway", "residential")) +
                              way(11, {4, 2, 5}, tag("highway", "service")) +
                              way(12, {7, 8, 9, 7}, tag("highway", "track")) +
                              way(13, {1, 4, 6, 1}, tag("highway", "pedestrian") + tag("area", "yes")) +
                              way(14, {1, 5}, tag("building", "yes")));
  // Ways 10 and 11 share node 2, so each is cut there into two edges. Loop 12 is cut at its middle
  // into 7-8-9 and 9-7, and ways 13 and 14 add none: 2 + 2 + 2 = 6.
  ASSERT_EQ(contents.edges.size(), 6u);
  for (const auto& edge : contents.edges) {
    EXPECT_FALSE(edge.points.front() == edge.points.back());
  }
  // One name per class id below other_road_class.
  EXPECT_EQ(contents.class_table.size(), 22u);
  EXPECT_EQ(contents.attribution, "© OpenStreetMap contributors");
  auto bytes = core::roads::encode_road_pack(contents);
  ASSERT_TRUE(bytes);
  auto graph = core::roads::parse_road_pack(*bytes);
  ASSERT_TRUE(graph) << graph.error().text();
  EXPECT_EQ(graph->nodes.size(), 7u);  // 1, 2, 3, 4, 5 and two ends on the loop
  // The bounds cover only the edges' points: node 5 has the lowest latitude and node 3 the highest
  // longitude, while node 6 belongs only to the excluded way 13.
  EXPECT_EQ(graph->header.min_lat, 53.499);
  EXPECT_EQ(graph->header.max_lon, 13.202);
  std::size_t tracks = 0;
  for (const auto& edge : graph->edges) {
    tracks += edge.road_class == core::roads::road_class_id("track");
  }
  // Both halves of the loop keep the way's track class.
  EXPECT_EQ(tracks, 2u);
}

TEST(Packbuild, OneWayRules) {
  struct Case {
    std::string tags;
    EdgeDirection direction;
  } cases[] = {
      {tag("highway", "residential"), EdgeDirection::both_ways},
      {tag("highway", "residential") + tag("oneway", "yes"), EdgeDirection::forward},
      {tag("highway", "residential") + tag("oneway", "1"), EdgeDirection::forward},
      {tag("highway", "residential") + tag("oneway", "true"), EdgeDirection::forward},
      {tag("highway", "residential") + tag("oneway", "-1"), EdgeDirection::backward},
      {tag("highway", "motorway"), EdgeDirection::forward},
      {tag("highway", "motorway") + tag("oneway", "no"), EdgeDirection::both_ways},
      {tag("highway", "primary") + tag("junction", "roundabout"), EdgeDirection::forward},
      {tag("highway", "residential") + tag("oneway", "reversible"), EdgeDirection::both_ways},
  };
  // Each case is a single two-node way, so exactly one edge carries the direction. A oneway value
  // that is present but not recognised, such as "reversible", gives both ways.
  for (const Case& c : cases) {
    const auto contents = build(way(10, {1, 2}, c.tags));
    ASSERT_EQ(contents.edges.size(), 1u) << c.tags;
    EXPECT_EQ(contents.edges[0].direction, c.direction) << c.tags;
  }
}

TEST(Packbuild, WaysClosedToThePublicAreLeftOut) {
  struct Case {
    std::string tags;
    bool kept;
  } cases[] = {
      {tag("access", "no"), false},
      {tag("access", "private"), false},
      {tag("access", "private") + tag("foot", "yes"), true},
      {tag("access", "no") + tag("bicycle", "designated"), true},
      {tag("access", "no") + tag("motor_vehicle", "destination"), true},
      {tag("access", "no") + tag("foot", "no"), false},
      {tag("access", "destination"), true},
      {tag("access", "yes"), true},
  };
  // access no or private closes the way unless a traffic key says yes, designated, permissive or
  // destination. foot=no does not reopen it, and other access values never close it.
  for (const Case& c : cases) {
    const auto contents = build(way(10, {1, 2}, tag("highway", "service") + c.tags));
    EXPECT_EQ(contents.edges.size(), c.kept ? 1u : 0u) << c.tags;
  }
}

TEST(Packbuild, WaysWithNodesMissingFromTheExtractAreCounted) {
  // Way 10 refers to nodes 98 and 99, which the extract lacks; way 11 is whole.
  const RoadWays roads = read(way(10, {1, 98, 2, 99, 3}, tag("highway", "residential")) +
                              way(11, {4, 2, 5}, tag("highway", "residential")) +
                              way(12, {1, 97}, tag("building", "yes")));
  // Way 12 also names an absent node, but as a building it is rejected before its nodes are looked
  // at, so only way 10's two are counted.
  EXPECT_EQ(roads.missing_locations, 2u);
  EXPECT_EQ(roads.ways_missing_locations, 1u);
  ASSERT_EQ(roads.ways.size(), 1u);
  EXPECT_EQ(roads.ways[0].id, 11);
}

TEST(Packbuild, SameInputSameBytesInMortonOrder) {
  const std::string ways = way(10, {1, 2, 3}, tag("highway", "residential")) +
                           way(11, {4, 2, 5}, tag("highway", "service")) +
                           way(12, {8, 9}, tag("highway", "path"));
  // Two builds of the same input must give equal bytes.
  const auto first = core::roads::encode_road_pack(build(ways));
  const auto second = core::roads::encode_road_pack(build(ways));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  const auto contents = build(ways);
  std::int32_t min_lon = INT32_MAX, min_lat = INT32_MAX;
  for (const auto& edge : contents.edges) {
    for (const auto& point : edge.points) {
      min_lon = std::min(min_lon, point.lon);
      min_lat = std::min(min_lat, point.lat);
    }
  }
  // Recomputes each edge's code the way split_into_edges does and checks that the codes never
  // decrease.
  std::uint64_t previous = 0;
  for (const auto& edge : contents.edges) {
    const auto code = morton_code(static_cast<std::uint32_t>(edge.points.front().lon - min_lon),
                                  static_cast<std::uint32_t>(edge.points.front().lat - min_lat));
    EXPECT_GE(code, previous);
    previous = code;
  }
  // 0b11 spreads to 0b0101 and 0b01 to 0b0001, which is shifted to 0b0010; together they give
  // 0b0111.
  EXPECT_EQ(morton_code(0b11, 0b01), 0b0111u);
}

}  // namespace
}  // namespace korvane::packbuild
