/*
 * Encodes a PackContents into the byte image of a road pack. One pass over the edges writes each
 * edge's point count and its class-and-direction byte into a meta stream, delta-encodes every
 * point into a geometry stream, widens the bounds and interns the edge's two end points to count
 * nodes. The fixed header is left as zeros while the strings, meta and geometry are appended
 * behind it, and is filled in last because it carries the body's checksum.
 */
#include "core/roads/pack_writer.hpp"

#include <algorithm>
#include <limits>

#include "core/roads/pack_format.hpp"
#include "core/roads/road_graph.hpp"

namespace korvane::core::roads {
namespace {

// Writes seven bits per byte, lowest group first, with the top bit set on every byte but the last:
// 300 becomes 0xAC then 0x02.
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_road_pack(const PackContents& contents) {
  using namespace pack_format;
  if (contents.edges.empty()) {
    return std::unexpected("a pack needs at least one edge");
  }
  if (contents.class_table.empty() || contents.class_table.size() > max_class_count) {
    return std::unexpected("a pack needs 1 to 64 road classes");
  }
  // The lines are joined with "\n" and no trailing newline, so {"motorway", "trunk"} becomes
  // "motorway\ntrunk".
  std::string class_table;
  for (std::size_t i = 0; i < contents.class_table.size(); ++i) {
    class_table += (i ? "\n" : "") + contents.class_table[i];
  }
  // Each string's length goes into a 16-bit header field, so the limit is checked before anything
  // is encoded.
  for (const std::string* text : {&contents.name, &contents.source, &contents.attribution, static_cast<const std::string*>(&class_table)}) {
    if (text->size() > 0xFFFF) {
      return std::unexpected("a header string is longer than 65535 bytes");
    }
  }

  RawHeader h;
  h.version = version;
  h.compression = uncompressed;
  h.class_count = static_cast<std::uint8_t>(contents.class_table.size());
  h.flags = morton_order_flag;
  h.scale = contents.scale;
  h.osm_unix = contents.osm_unix;
  h.built_unix = contents.built_unix;
  // Starting each minimum at the largest int32 and each maximum at the smallest lets the first
  // point set all four bounds.
  h.min_lon = h.min_lat = std::numeric_limits<std::int32_t>::max();
  h.max_lon = h.max_lat = std::numeric_limits<std::int32_t>::min();

  std::vector<std::uint8_t> meta;
  std::vector<std::uint8_t> geometry;
  NodeInterner ends(contents.edges.size());
  // The deltas run across edges: an edge's first point is stored relative to the previous edge's
  // last point, and the very first point relative to (0, 0).
  std::int64_t lon = 0;
  std::int64_t lat = 0;
  std::uint64_t points = 0;
  for (const PackEdgeInput& edge : contents.edges) {
    if (edge.points.size() < 2) {
      return std::unexpected("an edge needs at least two points");
    }
    if (edge.class_index >= contents.class_table.size()) {
      return std::unexpected("an edge names a class the table does not have");
    }
    append_varint(meta, zigzag_encode(static_cast<std::int64_t>(edge.points.size())));
    // The class index sits above the two low bits, which hold the direction (0 to 2).
    meta.push_back(static_cast<std::uint8_t>(edge.class_index << 2 | static_cast<std::uint8_t>(edge.direction)));
    for (PackPoint point : edge.points) {
      append_varint(geometry, zigzag_encode(point.lon - lon));
      append_varint(geometry, zigzag_encode(point.lat - lat));
      lon = point.lon;
      lat = point.lat;
      h.min_lon = std::min(h.min_lon, point.lon);
      h.min_lat = std::min(h.min_lat, point.lat);
      h.max_lon = std::max(h.max_lon, point.lon);
      h.max_lat = std::max(h.max_lat, point.lat);
    }
    points += edge.points.size();
    // Only the two end points become nodes; a shared end gets the same id, so node_count counts
    // distinct ends.
    ends.intern_node(edge.points.front());
    ends.intern_node(edge.points.back());
  }
  // The counts are only known once every edge is encoded, and they must fit the header's 32-bit
  // fields.
  if (contents.edges.size() > std::numeric_limits<std::uint32_t>::max() ||
      points > std::numeric_limits<std::uint32_t>::max() || meta.size() + geometry.size() > max_body_bytes) {
    return std::unexpected("the pack is larger than the format allows");
  }
  h.edge_count = static_cast<std::uint32_t>(contents.edges.size());
  h.point_count = static_cast<std::uint32_t>(points);
  h.node_count = static_cast<std::uint32_t>(ends.node_count());
  h.meta_length = meta.size();
  h.geometry_length = geometry.size();
  h.body_length = meta.size() + geometry.size();
  h.name_length = static_cast<std::uint16_t>(contents.name.size());
  h.source_length = static_cast<std::uint16_t>(contents.source.size());
  h.attribution_length = static_cast<std::uint16_t>(contents.attribution.size());
  h.class_table_length = static_cast<std::uint16_t>(class_table.size());
  h.header_length = static_cast<std::uint32_t>(fixed_header_bytes + h.name_length + h.source_length +
                                               h.attribution_length + h.class_table_length);

  std::vector<std::uint8_t> bytes(fixed_header_bytes);
  for (const std::string* text : {&contents.name, &contents.source, &contents.attribution, static_cast<const std::string*>(&class_table)}) {
    bytes.insert(bytes.end(), text->begin(), text->end());
  }
  bytes.insert(bytes.end(), meta.begin(), meta.end());
  bytes.insert(bytes.end(), geometry.begin(), geometry.end());
  // The checksum covers only the meta and geometry, which start right after the header strings at
  // header_length; the header is encoded after this because it carries the checksum.
  h.body_checksum = crc32(std::span(bytes).subspan(h.header_length));
  encode_raw_header(h, bytes);
  return bytes;
}

}  // namespace korvane::core::roads
