/*
 * Maps a tile coordinate to the archive's single 64-bit id and back. The id counts every tile on
 * the lower zooms, then adds the tile's position along the zoom's Hilbert curve. Both directions
 * share the same rotate step, so they stay inverse to each other.
 */
#include "app/map/pmtiles/tile_id.hpp"

#include <utility>

namespace korvane::app::map::pmtiles {
namespace {

// Tiles on all zoom levels below z: (4^z - 1) / 3.
constexpr std::uint64_t tiles_below(unsigned z) { return ((std::uint64_t{1} << (2 * z)) - 1) / 3; }

// One step of the Hilbert curve: turn the quadrant so the sub-curve has the base orientation.
constexpr void rotate(std::uint64_t size, std::uint64_t& x, std::uint64_t& y, std::uint64_t rx, std::uint64_t ry) {
  // Only quadrants with ry 0 are turned; when rx is also 1, the quadrant is mirrored before the
  // swap.
  if (ry == 0) {
    if (rx == 1) {
      x = size - 1 - x;
      y = size - 1 - y;
    }
    std::swap(x, y);
  }
}

}  // namespace

bool is_valid_tile(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  if (z > kMaxZoom) return false;
  const std::uint64_t side = std::uint64_t{1} << z;
  return x < side && y < side;
}

std::optional<std::uint64_t> zxy_to_tile_id(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  if (!is_valid_tile(z, x, y)) return std::nullopt;
  std::uint64_t px = x;
  std::uint64_t py = y;
  std::uint64_t position = 0;
  // Reads the highest bit of x and y first, and z 0 skips the loop to give id 0. For z 1, x 1, y
  // 0: rx 1, ry 0, position 3, id 1 + 3 = 4.
  for (std::uint64_t s = (std::uint64_t{1} << z) / 2; s > 0; s /= 2) {
    const std::uint64_t rx = (px & s) ? 1 : 0;
    const std::uint64_t ry = (py & s) ? 1 : 0;
    position += s * s * ((3 * rx) ^ ry);
    rotate(s, px, py, rx, ry);
  }
  return tiles_below(z) + position;
}

std::optional<TileCoord> tile_id_to_zxy(std::uint64_t tile_id) {
  for (unsigned z = 0; z <= kMaxZoom; ++z) {
    const std::uint64_t count = std::uint64_t{1} << (2 * z);
    const std::uint64_t first = tiles_below(z);
    // Unsigned subtraction: an id below this zoom's first id wraps to a huge value and fails the
    // check too.
    if (tile_id - first >= count) continue;
    std::uint64_t position = tile_id - first;
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    for (std::uint64_t s = 1; s < (std::uint64_t{1} << z); s *= 2) {
      const std::uint64_t rx = 1 & (position / 2);
      const std::uint64_t ry = 1 & (position ^ rx);
      rotate(s, x, y, rx, ry);
      x += s * rx;
      y += s * ry;
      position /= 4;
    }
    return TileCoord{static_cast<std::uint8_t>(z), static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
  }
  return std::nullopt;
}

}  // namespace korvane::app::map::pmtiles
