#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.hpp"
#include "app/map/map_source_records.hpp"

namespace korvane::app::map {

// Reads a map source document: a JSON object (or positional array) with the members of the map
// source description, pack objects likewise; `degraded` and `overview` are never read.
std::expected<MapSourceDto, std::string> parse_map_source_document(std::string_view text);

// An empty pack list is filled from `archive` when that names a readable pack.
void fill_packs_from_archive(MapSourceDto& source);

// One map source file: a ".json" document or a ".pmtiles" pack (extensions exactly in lower
// case). Nothing when it cannot be used; reading and parsing faults are logged.
std::optional<MapSourceDto> read_map_source_file(const std::filesystem::path& path);

// What the override files give: the description of the first usable one, or the error to
// carry on when a file was there but could not be used.
struct MapSourceOverride {
  std::optional<MapSourceDto> source;
  std::optional<AppError> pending;
};

// Consults $KORVANE_MAP_SOURCE, then "map.json" in the configuration folder.
MapSourceOverride resolve_map_source_override(const std::filesystem::path& config_folder);

}  // namespace korvane::app::map
