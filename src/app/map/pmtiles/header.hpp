#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace korvane::app::map::pmtiles {

// The fixed header at the start of every version 3 archive, in bytes.
inline constexpr std::size_t kHeaderBytes = 127;
inline constexpr std::uint8_t kVersion = 3;

// Compression of directories and metadata (internal) or of tile data.
enum class Compression : std::uint8_t { unknown = 0, none = 1, gzip = 2, brotli = 3, zstd = 4 };

struct Header {
  std::uint8_t version = 0;
  std::uint64_t root_dir_offset = 0;
  std::uint64_t root_dir_length = 0;
  std::uint64_t metadata_offset = 0;
  std::uint64_t metadata_length = 0;
  std::uint64_t leaf_dirs_offset = 0;
  std::uint64_t leaf_dirs_length = 0;
  std::uint64_t tile_data_offset = 0;
  std::uint64_t tile_data_length = 0;
  std::uint64_t addressed_tiles = 0;
  std::uint64_t tile_entries = 0;
  std::uint64_t tile_contents = 0;
  bool clustered = false;
  std::uint8_t internal_compression = 0;  // raw byte; see Compression
  std::uint8_t tile_compression = 0;
  std::uint8_t tile_type = 0;
  std::uint8_t min_zoom = 0;
  std::uint8_t max_zoom = 0;
  std::int32_t min_lon_e7 = 0;
  std::int32_t min_lat_e7 = 0;
  std::int32_t max_lon_e7 = 0;
  std::int32_t max_lat_e7 = 0;
  std::uint8_t center_zoom = 0;
  std::int32_t center_lon_e7 = 0;
  std::int32_t center_lat_e7 = 0;
};

enum class HeaderProblem { bad_magic, bad_version };

struct HeaderError {
  HeaderProblem problem;
  std::uint8_t version = 0;  // the version byte read, for bad_version
  std::string message() const;
};

// Decodes the first kHeaderBytes bytes: the magic "PMTiles" and version 3 are required; every
// other field is taken as stored (offsets are checked by whoever follows them).
std::expected<Header, HeaderError> parse_header(std::span<const std::byte, kHeaderBytes> bytes);

// Encodes a header (fixture writers and tests).
std::string serialize_header(const Header& header);

}  // namespace korvane::app::map::pmtiles
