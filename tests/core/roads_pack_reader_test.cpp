/*
 * Tests the road pack reader: parse_road_pack on byte buffers, read_road_pack and read_pack_info
 * on files, and the kinds, texts and hints of RoadPackError. test::RawPack encodes a small valid
 * pack whose header, strings, meta and geometry can be changed before encoding. test::patched
 * rewrites header fields in bytes that are already encoded. From the cases, meta holds zigzag
 * varints (0x04 is two points) followed by a flags byte whose low two bits are the direction and
 * whose higher bits are the class index. Geometry holds zigzag varint coordinate deltas.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/roads/pack_reader.hpp"
#include "core/roads/road_class.hpp"
#include "roads_test_packs.hpp"

namespace korvane::core::roads {
namespace {

using pack_format::RawHeader;
using test::RawPack;

// Gives "ok" when parsing succeeds and the error's text otherwise. Grid building is skipped unless
// asked for.
std::string error_text(std::span<const std::uint8_t> bytes, SnapGridBuild grid = SnapGridBuild::skip) {
  auto graph = parse_road_pack(bytes, grid);
  return graph ? "ok" : graph.error().text();
}

std::filesystem::path write_temp(const std::string& name, std::span<const std::uint8_t> bytes) {
  // The process id in the name keeps test runs in parallel processes from writing the same file.
  const auto path = std::filesystem::temp_directory_path() / ("korvane-roads-" + std::to_string(::getpid()) + "-" + name);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::ssize(bytes));
  return path;
}

// Each case also breaks the field tested by the next case. For example, "version 2" also sets
// compression to 9. A case therefore yields its own text only if the checks run in the listed
// order. The last two cases show that bounds exactly at ±180 and ±90 degrees in 1e-7 units, and
// flags 0xFF, are accepted.
TEST(RoadPackReader, FixedHeaderChecksRunInOrderWithTheirTexts) {
  const std::vector<std::uint8_t> good = RawPack{}.bytes();
  ASSERT_EQ(error_text(good), "ok");
  struct Case {
    const char* name;
    std::function<void(RawHeader&)> change;
    std::string text;
  } cases[] = {
      {"version 0", [](RawHeader& h) { h.version = 0; }, "pack format version 0 is newer than this app understands"},
      {"version 2", [](RawHeader& h) { h.version = 2; h.compression = 9; }, "pack format version 2 is newer than this app understands"},
      {"compression", [](RawHeader& h) { h.compression = 1; h.flags = 0; }, "pack body uses compression 1, which this app cannot read"},
      {"flags 0xFE", [](RawHeader& h) { h.flags = 0xFE; h.class_count = 0; }, "pack is corrupt: pack is not in morton order"},
      {"class count 0", [](RawHeader& h) { h.class_count = 0; h.scale = 1; }, "pack is corrupt: class count is out of range"},
      {"class count 65", [](RawHeader& h) { h.class_count = 65; }, "pack is corrupt: class count is out of range"},
      {"scale low", [](RawHeader& h) { h.scale = 9'999; h.header_length = 0; }, "pack is corrupt: coordinate scale is out of range"},
      {"scale high", [](RawHeader& h) { h.scale = 10'000'001; }, "pack is corrupt: coordinate scale is out of range"},
      {"header length", [](RawHeader& h) { ++h.header_length; h.min_lon = 5000; }, "pack is corrupt: header length disagrees with its strings"},
      {"lon inside out", [](RawHeader& h) { h.min_lon = 1001; h.edge_count = 0; }, "pack is corrupt: bounds are inside out"},
      {"lat inside out", [](RawHeader& h) { h.max_lat = -1; }, "pack is corrupt: bounds are inside out"},
      {"no edges", [](RawHeader& h) { h.edge_count = 0; h.point_count = 0; }, "pack is corrupt: pack holds no edges"},
      {"too few points", [](RawHeader& h) { h.point_count = 1; h.node_count = 0; }, "pack is corrupt: fewer points than the edges need"},
      {"node count 0", [](RawHeader& h) { h.node_count = 0; h.body_length = 0; }, "pack is corrupt: node count is impossible"},
      {"node count above points", [](RawHeader& h) { h.node_count = 3; }, "pack is corrupt: node count is impossible"},
      {"body sum differs", [](RawHeader& h) { ++h.body_length; h.meta_length = 0; }, "pack is corrupt: body length is impossible"},
      {"body sum overflows", [](RawHeader& h) { h.meta_length = ~0ull; h.body_length = h.geometry_length - 1; }, "pack is corrupt: body length is impossible"},
      {"body too large", [](RawHeader& h) { h.geometry_length = 536'870'911; h.body_length = 536'870'913; }, "pack is corrupt: body length is impossible"},
      {"meta below edges", [](RawHeader& h) { h.meta_length = 1; h.geometry_length = 7; }, "pack is corrupt: counts exceed the body"},
      {"geometry below points", [](RawHeader& h) { h.meta_length = 5; h.geometry_length = 3; }, "pack is corrupt: counts exceed the body"},
      {"bounds off earth", [](RawHeader& h) { h.min_lon = -1'800'000'001; }, "pack is corrupt: bounds are not a place on earth"},
      {"bounds off earth (lat)", [](RawHeader& h) { h.max_lat = 900'000'001; }, "pack is corrupt: bounds are not a place on earth"},
      {"bounds on the edge of the earth", [](RawHeader& h) { h.min_lon = -1'800'000'000; h.max_lat = 900'000'000; }, "ok"},
      {"flags 0xFF", [](RawHeader& h) { h.flags = 0xFF; }, "ok"},
  };
  // test::patched decodes the header of the good bytes, applies the change, and re-encodes it
  // before parsing.
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(test::patched(good, c.change)), c.text) << c.name;
  }
}

TEST(RoadPackReader, SizeStringAndChecksumFailures) {
  const std::vector<std::uint8_t> good = RawPack{}.bytes();
  // A 99-byte file is reported like a wrong first byte, as not a pack at all, rather than as
  // truncated.
  std::vector<std::uint8_t> short_file(good.begin(), good.begin() + 99);
  EXPECT_EQ(error_text(short_file), "not a road graph pack");
  std::vector<std::uint8_t> wrong_magic = good;
  wrong_magic[0] = 'k';
  EXPECT_EQ(error_text(wrong_magic), "not a road graph pack");

  const std::uint32_t header_length = pack_format::decode_raw_header(good).header_length;
  // Cutting inside the header strings and cutting the last body byte both count as truncation.
  EXPECT_EQ(error_text(std::span(good).first(header_length - 1)), "pack is truncated");
  EXPECT_EQ(error_text(std::span(good).first(good.size() - 1)), "pack is truncated");
  std::vector<std::uint8_t> trailing = good;
  trailing.insert(trailing.end(), {1, 2, 3});
  // Bytes after the declared body are ignored.
  EXPECT_EQ(error_text(trailing), "ok");

  RawPack bad_name;
  // Invalid UTF-8 in the name or in the class table gives the same error.
  bad_name.name = "\xC3\x28";
  EXPECT_EQ(error_text(bad_name.bytes()), "pack is corrupt: header strings are not utf-8");
  RawPack bad_table;
  bad_table.class_table = "resi\xFF";
  EXPECT_EQ(error_text(bad_table.bytes()), "pack is corrupt: header strings are not utf-8");

  // A flipped body bit fails the checksum before the class table is looked at.
  RawPack wrong_lines;
  // The default class table does not hold two lines, so claiming two classes is refused.
  wrong_lines.header.class_count = 2;
  EXPECT_EQ(error_text(wrong_lines.bytes()), "pack is corrupt: class table does not hold what it claims");
  std::vector<std::uint8_t> flipped = wrong_lines.bytes();
  // The last byte belongs to the body, so every header check still passes and the checksum is what
  // fails.
  flipped.back() ^= 0x10;
  EXPECT_EQ(error_text(flipped), "pack body failed its checksum");

  // Exactly 100 bytes that declare a six-byte body pass every header check, then are truncated.
  RawPack empty_strings;
  empty_strings.name = empty_strings.source = empty_strings.attribution = empty_strings.class_table = "";
  empty_strings.geometry = {0, 0, 0, 0};
  std::vector<std::uint8_t> header_only = empty_strings.bytes();
  // Keeping only the first 100 bytes drops the six-byte body.
  header_only.resize(100);
  EXPECT_EQ(error_text(header_only), "pack is truncated");
}

// A trailing newline ends in an empty line that counts toward class_count, so the first table
// needs 3 and is refused with 2. The carriage return is kept as part of the name, so
// "residential\r" matches nothing. Unmatched and empty lines give 22.
TEST(RoadPackReader, ClassTableLines) {
  struct Case {
    std::string table;
    std::uint8_t class_count;
    std::vector<std::uint8_t> ids;  // empty: refused
  } cases[] = {
      {"motorway\nresidential\n", 3, {0, 11, 22}},
      {"motorway\nresidential\n", 2, {}},
      {"residential\r", 1, {22}},
      {"Residential", 1, {22}},
      {"", 1, {22}},
  };
  for (const Case& c : cases) {
    RawPack pack;
    pack.class_table = c.table;
    pack.header.class_count = c.class_count;
    auto graph = parse_road_pack(pack.bytes());
    if (c.ids.empty()) {
      EXPECT_FALSE(graph) << c.table;
      continue;
    }
    ASSERT_TRUE(graph) << graph.error().text();
    EXPECT_EQ(graph->edges[0].road_class, c.ids[0]) << c.table;
    for (std::size_t line = 1; line < c.ids.size(); ++line) {
      // The class index sits above the two direction bits of the flags byte, so line << 2 selects
      // table line `line` with direction 0.
      pack.meta[1] = static_cast<std::uint8_t>(line << 2);
      auto other = parse_road_pack(pack.bytes());
      ASSERT_TRUE(other);
      EXPECT_EQ(other->edges[0].road_class, c.ids[line]) << c.table << " line " << line;
    }
  }
}

TEST(RoadPackReader, BodyDecodingFailures) {
  using Bytes = std::vector<std::uint8_t>;
  // Ten bytes that all have the continuation bit set.
  const Bytes ten_continued(10, 0x80);
  Bytes too_long = ten_continued;
  // An eleventh, terminating byte makes the varint too long. Without it, the ten bytes simply run
  // off the section.
  too_long.push_back(0);
  Bytes huge_lon;
  // A delta of 2^31 cannot fit a 32-bit coordinate. The three zero bytes complete the rest of the
  // two points.
  test::append_signed(huge_lon, std::int64_t{1} << 31);
  huge_lon.insert(huge_lon.end(), {0, 0, 0});
  struct Case {
    const char* name;
    Bytes meta;
    Bytes geometry;
    std::function<void(RawHeader&)> change;
    std::string detail;
  } cases[] = {
      {"meta varint runs off", {0x80, 0x80}, {}, nullptr, "a varint runs off the end of its section"},
      {"tenth byte continued", too_long, {}, nullptr, "a varint is too long to be a number"},
      {"tenth byte continued and last", ten_continued, {}, nullptr, "a varint runs off the end of its section"},
      {"point count -2", {0x03, 0x00}, {}, nullptr, "edge has fewer than two points"},
      {"point count 1", {0x02, 0x00}, {}, nullptr, "edge has fewer than two points"},
      {"no flags byte", {0x84, 0x00}, {}, nullptr, "meta section ends mid-edge"},
      {"direction 3", {0x04, 0x03}, {}, nullptr, "edge direction is not a direction"},
      {"class index 1 of 1", {0x04, 0x04}, {}, nullptr, "edge names a class the table does not have"},
      {"geometry runs off", {}, {0xC8, 0x01, 0xC8, 0x01, 0x02, 0x82}, nullptr, "a varint runs off the end of its section"},
      {"coordinate overflow", {}, huge_lon, nullptr, "coordinate out of range"},
      {"outside bounds", {}, {}, [](RawHeader& h) { h.max_lat = 100; }, "point falls outside the declared bounds"},
      {"meta left over", {0x04, 0x00, 0x00}, {}, nullptr, "meta section has bytes left over"},
      {"geometry left over", {}, {0xC8, 0x01, 0xC8, 0x01, 0x02, 0x02, 0x00, 0x00}, nullptr, "geometry section has bytes left over"},
      {"point count differs", {}, {0xC8, 0x01, 0xC8, 0x01, 0x82, 0x00, 0x02}, [](RawHeader& h) { h.point_count = 3; }, "point count disagrees with the header"},
      {"node count differs", {}, {}, [](RawHeader& h) { h.node_count = 1; }, "node count disagrees with the header"},
  };
  // An empty meta or geometry in a case keeps RawPack's valid default for that section.
  for (const Case& c : cases) {
    RawPack pack;
    if (!c.meta.empty()) {
      pack.meta = c.meta;
    }
    if (!c.geometry.empty()) {
      pack.geometry = c.geometry;
    }
    if (c.change) {
      c.change(pack.header);
    }
    // Building the grid alongside must not change which body error is reported.
    for (SnapGridBuild grid : {SnapGridBuild::skip, SnapGridBuild::alongside}) {
      EXPECT_EQ(error_text(pack.bytes(), grid), "pack is corrupt: " + c.detail) << c.name;
    }
  }
}

TEST(RoadPackReader, DecodesEdgesNodesAndArcs) {
  // Edge 0: (100,100) -> (101,101) forward; edge 1 starts where edge 0 ends, coded relative
  // to it, and ends where edge 0 began; edge 2 is a loop at (101,101).
  RawPack pack;
  pack.header.edge_count = 3;
  pack.header.point_count = 7;
  pack.header.node_count = 2;
  pack.class_table = "residential\nfootway";
  pack.header.class_count = 2;
  pack.meta = {0x04, 0x01, 0x06, 0x04, 0x04, 0x02};
  // Deltas continue across edge boundaries from the previous decoded point. Edge 1's first delta
  // of (0,0) therefore lands on edge 0's end, (101,101).
  pack.geometry = {0xC8, 0x01, 0xC8, 0x01, 0x02, 0x02,  // edge 0
                   0x00, 0x00, 0x02, 0x00, 0x03, 0x01,  // edge 1: (101,101), (102,101), (100,100)
                   0x02, 0x02, 0x00, 0x00};              // edge 2: (101,101), (101,101)
  auto graph = parse_road_pack(pack.bytes());
  ASSERT_TRUE(graph) << graph.error().text();
  ASSERT_EQ(graph->edges.size(), 3u);
  // (102,101) is only an inner point, so two nodes remain, in order of first use.
  EXPECT_EQ(graph->nodes, (std::vector<PackPoint>{{100, 100}, {101, 101}}));
  const RoadEdge& first = graph->edges[0];
  const RoadEdge& second = graph->edges[1];
  const RoadEdge& loop = graph->edges[2];
  EXPECT_EQ((std::array{first.from, first.to, second.from, second.to, loop.from, loop.to}),
            (std::array<std::uint32_t, 6>{0, 1, 1, 0, 1, 1}));
  EXPECT_EQ(second.first_point, 2u);
  EXPECT_EQ(second.point_count, 3u);
  EXPECT_EQ(graph->points[3], (PackPoint{102, 101}));
  EXPECT_EQ(second.road_class, road_class_id("footway"));
  EXPECT_EQ(first.direction, EdgeDirection::forward);
  EXPECT_EQ(loop.direction, EdgeDirection::backward);
  // 1e-7 degree steps near (0,0): one step is 0.0111 m, a diagonal step 0.0157 m.
  EXPECT_NEAR(first.length_m, 0.0157253, 1e-6);
  EXPECT_NEAR(loop.length_m, 0.0, 1e-9);

  // Directed: node 0 leaves by edge 1 (both ways), node 1 by edges 0 is forward-only from node 0.
  const auto arcs = [](const Adjacency& adjacency, std::uint32_t node) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const Arc& arc : adjacency.leaving(node)) {
      out.emplace_back(arc.neighbour, arc.edge);
    }
    return out;
  };
  using Arcs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Node 0 reaches node 1 by forward edge 0 and by both-ways edge 1. From node 1 the directed
  // adjacency lists only edge 1 back to node 0, while both_ways also lists the loop twice at node
  // 1.
  EXPECT_EQ(arcs(graph->directed, 0), (Arcs{{1, 0}, {1, 1}}));
  EXPECT_EQ(arcs(graph->directed, 1), (Arcs{{0, 1}}));
  EXPECT_EQ(arcs(graph->both_ways(), 0), (Arcs{{1, 0}, {1, 1}}));
  EXPECT_EQ(arcs(graph->both_ways(), 1), (Arcs{{0, 0}, {0, 1}, {1, 2}, {1, 2}}));
  // both_ways returns the same object on every call.
  EXPECT_EQ(&graph->both_ways(), &graph->both_ways());
}

TEST(RoadPackReader, PackInfoReadsOnlyTheHeader) {
  const std::vector<std::uint8_t> good = RawPack{}.bytes();
  const std::uint32_t header_length = pack_format::decode_raw_header(good).header_length;

  std::vector<std::uint8_t> damaged = good;
  // The flipped last byte lies in the body, which read_pack_info never reads. Cutting the file one
  // byte past the header leaves the header whole.
  damaged.back() ^= 1;
  const auto path = write_temp("info.rgraph", std::span(damaged).first(header_length + 1));
  auto info = read_pack_info(path);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->name, "Test");
  EXPECT_EQ(info->attribution, "© OpenStreetMap contributors");
  // The header stores bounds in units of 1e-7 degree, so 1000 reads back as 0.0001.
  EXPECT_DOUBLE_EQ(info->max_lat, 1000 / 1e7);
  EXPECT_EQ(info->edge_count, 1u);
  EXPECT_EQ(read_road_pack(path).error().text(), "pack is truncated");

  const auto short_path = write_temp("short.rgraph", std::span(good).first(99));
  // A file too short for the fixed header is not_a_pack for both readers, matching the buffer
  // case.
  EXPECT_EQ(read_pack_info(short_path).error().kind, RoadPackError::Kind::not_a_pack);
  EXPECT_EQ(read_road_pack(short_path).error().kind, RoadPackError::Kind::not_a_pack);
  const auto strings_cut = write_temp("strings.rgraph", std::span(good).first(header_length - 1));
  EXPECT_EQ(read_pack_info(strings_cut).error().kind, RoadPackError::Kind::truncated);
  const auto flags_bad = write_temp("flags.rgraph", test::patched(good, [](RawHeader& h) { h.flags = 0; }));
  // read_pack_info still runs the fixed header checks, flags included.
  EXPECT_EQ(read_pack_info(flags_bad).error().text(), "pack is corrupt: pack is not in morton order");

  const auto whole = write_temp("whole.rgraph", good);
  auto graph = read_road_pack(whole);
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->header.point_count, 2u);

  const std::filesystem::path missing = "/nonexistent/korvane/x.rgraph";
  // A missing file gives the pack_unreadable kind, its path in the text, and the underlying errc.
  for (const RoadPackError& error : {read_pack_info(missing).error(), read_road_pack(missing).error()}) {
    EXPECT_EQ(error.text(), "the pack at /nonexistent/korvane/x.rgraph could not be read");
    EXPECT_EQ(error.kind_name(), "pack_unreadable");
    EXPECT_EQ(error.io_error, std::errc::no_such_file_or_directory);
  }
  // Removes every temporary file this test wrote.
  for (const auto& p : {path, short_path, strings_cut, flags_bad, whole}) {
    std::filesystem::remove(p);
  }
}

TEST(RoadPackError, KindsAndHints) {
  struct Case {
    RoadPackError error;
    std::string_view kind;
    std::string_view hint;
  } cases[] = {
      {RoadPackError::not_a_pack(), "pack_not_a_pack", "Download the region again. The file is not a Korvane road pack."},
      {RoadPackError::version(3), "pack_version_unsupported", "Update Korvane, then try the route again."},
      {RoadPackError::compression(1), "pack_compression_unsupported", "Update Korvane, then try the route again."},
      {RoadPackError::truncated(), "pack_truncated", "Download the region again. The saved file is incomplete."},
      {RoadPackError::corrupt("x"), "pack_corrupt", "Download the region again. The saved road data cannot be used."},
      {RoadPackError::checksum(), "pack_checksum", "Download the region again. Its checksum did not match."},
  };
  // The version and compression errors share one hint. Every other kind has its own hint.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind_name(), c.kind);
    EXPECT_EQ(c.error.hint(), c.hint);
  }
}

}  // namespace
}  // namespace korvane::core::roads
