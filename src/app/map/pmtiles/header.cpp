/*
 * Converts between the fixed 127-byte header and Header, little-endian at fixed byte positions.
 * parse_header and serialize_header use the same positions, so a Header with version 3 written and
 * read back comes out equal. Only the magic and the version are checked; every other field is
 * copied as stored.
 */
#include "app/map/pmtiles/header.hpp"

#include <cstring>

#include <fmt/format.h>

namespace korvane::app::map::pmtiles {
namespace {

// Only the first seven bytes are compared or written; the literal's terminating zero is not part
// of the header.
constexpr char kMagic[] = "PMTiles";
constexpr std::size_t kMagicBytes = 7;

// Builds a value from sizeof(T) bytes at `at`, lowest byte first. Signed types are assembled in
// their unsigned twin and cast back, so FF FF FF FF read as int32 gives -1.
template <typename T>
T load_le(std::span<const std::byte, kHeaderBytes> bytes, std::size_t at) {
  using U = std::make_unsigned_t<T>;
  U value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<U>(static_cast<U>(bytes[at + i]) << (8 * i));
  return static_cast<T>(value);
}

// The inverse of load_le. `out` must already reach at + sizeof(T), as serialize_header's 127-byte
// string does.
template <typename T>
void store_le(std::string& out, std::size_t at, T value) {
  using U = std::make_unsigned_t<T>;
  const auto bits = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out[at + i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
}

}  // namespace

std::string HeaderError::message() const {
  switch (problem) {
    case HeaderProblem::bad_magic: return "not a pmtiles archive";
    case HeaderProblem::bad_version: return fmt::format("unsupported pmtiles version {}", version);
  }
  return "invalid pmtiles header";
}

std::expected<Header, HeaderError> parse_header(std::span<const std::byte, kHeaderBytes> bytes) {
  // The magic is checked first, so a file that is not an archive reports bad_magic rather than a
  // version problem.
  if (std::memcmp(bytes.data(), kMagic, kMagicBytes) != 0) return std::unexpected(HeaderError{HeaderProblem::bad_magic});
  Header h;
  h.version = load_le<std::uint8_t>(bytes, 7);
  // The version byte is carried in the error so that message() can name it.
  if (h.version != kVersion) return std::unexpected(HeaderError{HeaderProblem::bad_version, h.version});
  h.root_dir_offset = load_le<std::uint64_t>(bytes, 8);
  h.root_dir_length = load_le<std::uint64_t>(bytes, 16);
  h.metadata_offset = load_le<std::uint64_t>(bytes, 24);
  h.metadata_length = load_le<std::uint64_t>(bytes, 32);
  h.leaf_dirs_offset = load_le<std::uint64_t>(bytes, 40);
  h.leaf_dirs_length = load_le<std::uint64_t>(bytes, 48);
  h.tile_data_offset = load_le<std::uint64_t>(bytes, 56);
  h.tile_data_length = load_le<std::uint64_t>(bytes, 64);
  h.addressed_tiles = load_le<std::uint64_t>(bytes, 72);
  h.tile_entries = load_le<std::uint64_t>(bytes, 80);
  h.tile_contents = load_le<std::uint64_t>(bytes, 88);
  // Only the byte 1 reads as clustered; every other value reads as false.
  h.clustered = load_le<std::uint8_t>(bytes, 96) == 1;
  h.internal_compression = load_le<std::uint8_t>(bytes, 97);
  h.tile_compression = load_le<std::uint8_t>(bytes, 98);
  h.tile_type = load_le<std::uint8_t>(bytes, 99);
  h.min_zoom = load_le<std::uint8_t>(bytes, 100);
  h.max_zoom = load_le<std::uint8_t>(bytes, 101);
  h.min_lon_e7 = load_le<std::int32_t>(bytes, 102);
  h.min_lat_e7 = load_le<std::int32_t>(bytes, 106);
  h.max_lon_e7 = load_le<std::int32_t>(bytes, 110);
  h.max_lat_e7 = load_le<std::int32_t>(bytes, 114);
  h.center_zoom = load_le<std::uint8_t>(bytes, 118);
  // The center fields at 119 and 123 are unaligned, which byte-wise assembly does not mind.
  h.center_lon_e7 = load_le<std::int32_t>(bytes, 119);
  h.center_lat_e7 = load_le<std::int32_t>(bytes, 123);
  return h;
}

std::string serialize_header(const Header& h) {
  // Bytes that are never written stay zero; the last field ends at byte 126, the final byte of the
  // header.
  std::string out(kHeaderBytes, '\0');
  std::memcpy(out.data(), kMagic, kMagicBytes);
  store_le<std::uint8_t>(out, 7, h.version);
  store_le(out, 8, h.root_dir_offset);
  store_le(out, 16, h.root_dir_length);
  store_le(out, 24, h.metadata_offset);
  store_le(out, 32, h.metadata_length);
  store_le(out, 40, h.leaf_dirs_offset);
  store_le(out, 48, h.leaf_dirs_length);
  store_le(out, 56, h.tile_data_offset);
  store_le(out, 64, h.tile_data_length);
  store_le(out, 72, h.addressed_tiles);
  store_le(out, 80, h.tile_entries);
  store_le(out, 88, h.tile_contents);
  // bool has no make_unsigned, so the flag is stored as an explicit uint8_t of 1 or 0.
  store_le<std::uint8_t>(out, 96, h.clustered ? 1 : 0);
  // These fields are already uint8_t, so store_le deduces a one-byte store.
  store_le(out, 97, h.internal_compression);
  store_le(out, 98, h.tile_compression);
  store_le(out, 99, h.tile_type);
  store_le(out, 100, h.min_zoom);
  store_le(out, 101, h.max_zoom);
  store_le(out, 102, h.min_lon_e7);
  store_le(out, 106, h.min_lat_e7);
  store_le(out, 110, h.max_lon_e7);
  store_le(out, 114, h.max_lat_e7);
  store_le(out, 118, h.center_zoom);
  store_le(out, 119, h.center_lon_e7);
  store_le(out, 123, h.center_lat_e7);
  return out;
}

}  // namespace korvane::app::map::pmtiles
