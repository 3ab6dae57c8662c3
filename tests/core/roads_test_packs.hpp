/*
 * Builds small road packs for tests in two ways. RawPack lays out header, text sections, meta and
 * geometry bytes by hand, so a test can alter any single part. graph_of goes through the real
 * encoder and parser to give a ready RoadGraph with its snap grid. patched rewrites header fields
 * of finished bytes without touching the body. append_varint and append_signed emit 7-bit-group
 * varints, with signed values zigzag-encoded first, for tests that hand-build meta or geometry
 * bytes.
 */
#pragma once

// Small hand-made road packs for the roads, router and route tests.

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/roads/pack_format.hpp"
#include "core/roads/pack_reader.hpp"
#include "core/roads/pack_writer.hpp"
#include "core/roads/road_graph.hpp"

namespace korvane::core::roads::test {

// Writes the low 7 bits per byte, least significant group first, and sets the top bit on every
// byte but the last. For example, 300 becomes 0xAC 0x02, and any value below 128 is a single byte.
inline void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Zigzag maps signed values onto unsigned ones before the varint, so small negative numbers stay
// as short as small positive ones.
inline void append_signed(std::vector<std::uint8_t>& out, std::int64_t value) {
  append_varint(out, pack_format::zigzag_encode(value));
}

// A pack assembled from raw sections; `bytes()` fills lengths and checksum from them unless
// told to keep the header as it is.
struct RawPack {
  // Defaults match the one edge, two nodes and two points of the default meta and geometry, in a
  // 0..1000 box at scale 10,000,000. The lengths and the checksum are left for bytes() to fill.
  pack_format::RawHeader header = [] {
    pack_format::RawHeader h;
    h.version = 1;
    h.class_count = 1;
    h.flags = 1;
    h.scale = 10'000'000;
    h.edge_count = 1;
    h.node_count = 2;
    h.point_count = 2;
    h.min_lon = 0;
    h.min_lat = 0;
    h.max_lon = 1000;
    h.max_lat = 1000;
    return h;
  }();
  std::string name = "Test";
  std::string source = "test";
  std::string attribution = "© OpenStreetMap contributors";
  std::string class_table = "residential";
  std::vector<std::uint8_t> meta = {0x04, 0x00};            // two points, both ways, class 0
  std::vector<std::uint8_t> geometry = {0xC8, 0x01, 0xC8, 0x01, 0x02, 0x02};  // (100,100), (101,101)

  // Reserves a 100-byte header slot, then appends the name, source, attribution and class-table
  // text, then meta and geometry. The header is encoded into the reserved slot last, once every
  // length and the checksum are known.
  std::vector<std::uint8_t> bytes() const {
    pack_format::RawHeader h = header;
    h.name_length = static_cast<std::uint16_t>(name.size());
    h.source_length = static_cast<std::uint16_t>(source.size());
    h.attribution_length = static_cast<std::uint16_t>(attribution.size());
    h.class_table_length = static_cast<std::uint16_t>(class_table.size());
    // The 100 must equal the size of the slot reserved below, because the text sections start
    // right after it.
    h.header_length = static_cast<std::uint32_t>(100 + name.size() + source.size() + attribution.size() +
                                                 class_table.size());
    h.meta_length = meta.size();
    h.geometry_length = geometry.size();
    h.body_length = meta.size() + geometry.size();
    std::vector<std::uint8_t> out(100);
    for (const std::string* text : {&name, &source, &attribution, &class_table}) {
      out.insert(out.end(), text->begin(), text->end());
    }
    out.insert(out.end(), meta.begin(), meta.end());
    out.insert(out.end(), geometry.begin(), geometry.end());
    // Taken before the header is encoded, which does not matter here: the span starts at
    // header_length, so it covers only meta and geometry and never the header or the text.
    h.body_checksum = pack_format::crc32(std::span(out).subspan(h.header_length));
    pack_format::encode_raw_header(h, out);
    return out;
  }
};

// Rewrites header fields of finished pack bytes; the body and its checksum stay as they are.
inline std::vector<std::uint8_t> patched(std::vector<std::uint8_t> bytes,
                                         const std::function<void(pack_format::RawHeader&)>& change) {
  // Decodes, changes and re-encodes in place, so lengths and body_checksum end up as the change
  // leaves them. A test can therefore make them disagree with the body.
  pack_format::RawHeader h = pack_format::decode_raw_header(bytes);
  change(h);
  pack_format::encode_raw_header(h, bytes);
  return bytes;
}

// A graph from edges given in degrees (latitude, longitude pairs), with its snap grid.
struct EdgeSpec {
  std::vector<Coordinate> points;
  std::string road_class = "residential";
  EdgeDirection direction = EdgeDirection::both_ways;
};

// Interns each edge's road class in first-seen order, so the first class used gets index 0.
// Degrees become integer units by rounding coordinate × scale; for example, longitude 13.2 at the
// default scale becomes 132,000,000. The pack is then encoded and parsed back with the snap grid
// built alongside, and any failure throws with the encoder's or parser's message.
inline RoadGraph graph_of(const std::vector<EdgeSpec>& edges, std::uint32_t scale = 10'000'000) {
  PackContents contents;
  contents.name = "Test";
  contents.scale = scale;
  for (const EdgeSpec& spec : edges) {
    std::uint8_t index = 0;
    while (index < contents.class_table.size() && contents.class_table[index] != spec.road_class) {
      ++index;
    }
    if (index == contents.class_table.size()) {
      contents.class_table.push_back(spec.road_class);
    }
    PackEdgeInput edge;
    edge.class_index = index;
    edge.direction = spec.direction;
    for (const Coordinate& point : spec.points) {
      edge.points.push_back(PackPoint{static_cast<std::int32_t>(std::llround(point.longitude * scale)),
                                      static_cast<std::int32_t>(std::llround(point.latitude * scale))});
    }
    contents.edges.push_back(std::move(edge));
  }
  auto bytes = encode_road_pack(contents);
  if (!bytes) {
    throw std::runtime_error(bytes.error());
  }
  auto graph = parse_road_pack(*bytes, SnapGridBuild::alongside);
  if (!graph) {
    throw std::runtime_error(graph.error().text());
  }
  return std::move(*graph);
}

}  // namespace korvane::core::roads::test
