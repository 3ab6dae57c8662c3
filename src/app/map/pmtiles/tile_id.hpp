#pragma once

#include <cstdint>
#include <optional>

namespace korvane::app::map::pmtiles {

// Highest zoom level a 64-bit tile id can address.
inline constexpr std::uint8_t kMaxZoom = 31;

struct TileCoord {
  std::uint8_t z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const TileCoord&) const = default;
};

// True when z is at most 31 and x and y lie below 2^z.
bool is_valid_tile(std::uint8_t z, std::uint32_t x, std::uint32_t y);

// The archive's tile id: the number of tiles on all lower zoom levels plus the position of
// (x, y) along the Hilbert curve of zoom z. Nothing for an invalid coordinate.
std::optional<std::uint64_t> zxy_to_tile_id(std::uint8_t z, std::uint32_t x, std::uint32_t y);

// The inverse; nothing for ids beyond zoom 31.
std::optional<TileCoord> tile_id_to_zxy(std::uint64_t tile_id);

}  // namespace korvane::app::map::pmtiles
