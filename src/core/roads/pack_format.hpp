#pragma once

// Layout of a road pack file: a fixed header, four strings, then a body of a meta section
// (one record per edge) and a geometry section (the points of every edge), guarded by a CRC-32.
// All integers are little-endian.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace korvane::core::roads::pack_format {

inline constexpr std::string_view magic = "KRVNGRPH";
inline constexpr std::size_t fixed_header_bytes = 100;
inline constexpr std::uint8_t version = 1;
inline constexpr std::uint8_t uncompressed = 0;
inline constexpr std::uint8_t morton_order_flag = 0x01;
inline constexpr std::uint8_t max_class_count = 64;
inline constexpr std::uint32_t min_scale = 10'000;      // coordinate units per degree
inline constexpr std::uint32_t max_scale = 10'000'000;
inline constexpr std::uint64_t max_body_bytes = 536'870'912;  // 512 MiB
inline constexpr std::size_t max_varint_bytes = 10;
// The most a reader ever needs of a file: header, longest strings and body. Later bytes are ignored.
inline constexpr std::uint64_t max_meaningful_bytes = fixed_header_bytes + 4 * 0xFFFFull + max_body_bytes;

// The fixed header's fields as stored, before any check.
struct RawHeader {
  std::uint8_t version = 0;
  std::uint8_t compression = 0;
  std::uint8_t class_count = 0;
  std::uint8_t flags = 0;
  std::uint32_t header_length = 0;
  std::uint32_t scale = 0;
  std::uint32_t edge_count = 0;
  std::uint32_t node_count = 0;
  std::uint32_t point_count = 0;
  std::int32_t min_lon = 0;
  std::int32_t min_lat = 0;
  std::int32_t max_lon = 0;
  std::int32_t max_lat = 0;
  std::uint64_t osm_unix = 0;
  std::uint64_t built_unix = 0;
  std::uint64_t meta_length = 0;
  std::uint64_t geometry_length = 0;
  std::uint64_t body_length = 0;
  std::uint32_t body_checksum = 0;
  std::uint16_t name_length = 0;
  std::uint16_t source_length = 0;
  std::uint16_t attribution_length = 0;
  std::uint16_t class_table_length = 0;
};

// Field offsets within the fixed header.
namespace offset {
inline constexpr std::size_t version = 8, compression = 9, class_count = 10, flags = 11, header_length = 12,
                             scale = 16, edge_count = 20, node_count = 24, point_count = 28, min_lon = 32,
                             min_lat = 36, max_lon = 40, max_lat = 44, osm_unix = 48, built_unix = 56,
                             meta_length = 64, geometry_length = 72, body_length = 80, body_checksum = 88,
                             name_length = 92, source_length = 94, attribution_length = 96,
                             class_table_length = 98;
}

// Reads the fields of the first `fixed_header_bytes` bytes (the caller checks the size).
RawHeader decode_raw_header(std::span<const std::uint8_t> bytes);

// Writes the fields into the first `fixed_header_bytes` bytes, the magic included.
void encode_raw_header(const RawHeader& header, std::span<std::uint8_t> bytes);

// CRC-32 as zlib and PNG compute it.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

inline std::uint64_t zigzag_encode(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}
inline std::int64_t zigzag_decode(std::uint64_t value) {
  return static_cast<std::int64_t>((value >> 1) ^ (0 - (value & 1)));
}

}  // namespace korvane::core::roads::pack_format
