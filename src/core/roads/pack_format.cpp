/*
 * Moves the fixed header's fields between a byte buffer and a RawHeader, one field at a time at
 * the offsets from pack_format.hpp, and computes the body's CRC-32 with zlib. Both directions go
 * through the same little-endian load and store helpers, so a header written by encode_raw_header
 * decodes to the same values. Neither function checks the span's length: callers hand over at
 * least fixed_header_bytes bytes.
 */
#include "core/roads/pack_format.hpp"

#include <cstring>

#include <zlib.h>

namespace korvane::core::roads::pack_format {
namespace {

// Builds the value through its unsigned type, lowest byte first, so a signed field keeps its
// two's-complement bits: bytes 0x34 0x12 load as a uint16_t of 0x1234.
template <typename T>
T load(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::make_unsigned_t<T> value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<std::make_unsigned_t<T>>(bytes[at + i]) << (8 * i);
  }
  return static_cast<T>(value);
}

template <typename T>
void store(std::span<std::uint8_t> bytes, std::size_t at, T value) {
  // Writes the lowest byte, then shifts down, the inverse of load. A negative int32_t is stored as
  // its unsigned bit pattern and loads back as the same negative value.
  auto bits = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[at + i] = static_cast<std::uint8_t>(bits & 0xFF);
    bits = static_cast<decltype(bits)>(bits >> 8);
  }
}

}  // namespace

// Each field is read on its own at its offset. The magic in bytes 0 to 7 is neither read nor
// compared here.
RawHeader decode_raw_header(std::span<const std::uint8_t> bytes) {
  RawHeader h;
  h.version = load<std::uint8_t>(bytes, offset::version);
  h.compression = load<std::uint8_t>(bytes, offset::compression);
  h.class_count = load<std::uint8_t>(bytes, offset::class_count);
  h.flags = load<std::uint8_t>(bytes, offset::flags);
  h.header_length = load<std::uint32_t>(bytes, offset::header_length);
  h.scale = load<std::uint32_t>(bytes, offset::scale);
  h.edge_count = load<std::uint32_t>(bytes, offset::edge_count);
  h.node_count = load<std::uint32_t>(bytes, offset::node_count);
  h.point_count = load<std::uint32_t>(bytes, offset::point_count);
  h.min_lon = load<std::int32_t>(bytes, offset::min_lon);
  h.min_lat = load<std::int32_t>(bytes, offset::min_lat);
  h.max_lon = load<std::int32_t>(bytes, offset::max_lon);
  h.max_lat = load<std::int32_t>(bytes, offset::max_lat);
  h.osm_unix = load<std::uint64_t>(bytes, offset::osm_unix);
  h.built_unix = load<std::uint64_t>(bytes, offset::built_unix);
  h.meta_length = load<std::uint64_t>(bytes, offset::meta_length);
  h.geometry_length = load<std::uint64_t>(bytes, offset::geometry_length);
  h.body_length = load<std::uint64_t>(bytes, offset::body_length);
  h.body_checksum = load<std::uint32_t>(bytes, offset::body_checksum);
  h.name_length = load<std::uint16_t>(bytes, offset::name_length);
  h.source_length = load<std::uint16_t>(bytes, offset::source_length);
  h.attribution_length = load<std::uint16_t>(bytes, offset::attribution_length);
  h.class_table_length = load<std::uint16_t>(bytes, offset::class_table_length);
  return h;
}

void encode_raw_header(const RawHeader& h, std::span<std::uint8_t> bytes) {
  // The magic fills bytes 0 to 7, ahead of the first field at offset 8.
  std::memcpy(bytes.data(), magic.data(), magic.size());
  store(bytes, offset::version, h.version);
  store(bytes, offset::compression, h.compression);
  store(bytes, offset::class_count, h.class_count);
  store(bytes, offset::flags, h.flags);
  store(bytes, offset::header_length, h.header_length);
  store(bytes, offset::scale, h.scale);
  store(bytes, offset::edge_count, h.edge_count);
  store(bytes, offset::node_count, h.node_count);
  store(bytes, offset::point_count, h.point_count);
  store(bytes, offset::min_lon, h.min_lon);
  store(bytes, offset::min_lat, h.min_lat);
  store(bytes, offset::max_lon, h.max_lon);
  store(bytes, offset::max_lat, h.max_lat);
  store(bytes, offset::osm_unix, h.osm_unix);
  store(bytes, offset::built_unix, h.built_unix);
  store(bytes, offset::meta_length, h.meta_length);
  store(bytes, offset::geometry_length, h.geometry_length);
  store(bytes, offset::body_length, h.body_length);
  store(bytes, offset::body_checksum, h.body_checksum);
  store(bytes, offset::name_length, h.name_length);
  store(bytes, offset::source_length, h.source_length);
  store(bytes, offset::attribution_length, h.attribution_length);
  store(bytes, offset::class_table_length, h.class_table_length);
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  // Seeds the running value as zlib defines it. An empty span returns that seed unchanged.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  const auto* data = reinterpret_cast<const Bytef*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    // zlib takes each length as a uInt, so the span is fed in pieces of at most 1 GiB. Every
    // length then fits that type, whatever the body's size.
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    crc = ::crc32(crc, data, chunk);
    data += chunk;
    left -= chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace korvane::core::roads::pack_format
