#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/error.hpp"

namespace korvane::app::map {

// One local map pack offered to the map view.
struct PackDto {
  std::string name;
  std::string schema;
  std::string archive;  // the pack file's path, handed to the "pack" scheme
  std::uint8_t min_zoom = 0;
  std::uint8_t max_zoom = 0;
  std::optional<std::array<double, 4>> bounds;  // west, south, east, north
  std::optional<std::array<double, 3>> center;  // longitude, latitude, zoom
  std::string attribution;
};

// The whole map source description answered by `map_source`.
struct MapSourceDto {
  std::string kind;
  std::string schema;
  std::optional<std::string> name;
  std::vector<PackDto> packs;
  std::optional<std::string> archive;
  std::vector<std::string> tiles;
  std::optional<std::string> glyphs;
  std::optional<std::string> sprite;
  std::uint8_t min_zoom = 0;
  std::uint8_t max_zoom = 0;
  std::uint32_t tile_size = 0;
  std::string attribution;
  std::optional<std::array<double, 4>> bounds;
  std::optional<std::array<double, 3>> center;
  std::optional<AppError> degraded;
  std::optional<PackDto> overview;
};

// Appends the record as one JSON object with every key, in declaration order; absent optional
// values and numbers that are not finite are written as null.
void pack_to_json(const PackDto& pack, std::string& out);
void map_source_to_json(const MapSourceDto& source, std::string& out);

}  // namespace korvane::app::map
