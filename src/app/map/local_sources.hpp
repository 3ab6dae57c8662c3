#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/map/map_source_records.hpp"
#include "app/map/remote_tiles.hpp"

namespace korvane::app::map {

inline constexpr std::string_view kGlyphTemplate = "/glyphs/{fontstack}/{range}.pbf";
inline constexpr std::string_view kRegionPackSchema = "openmaptiles";

// One pack entry from a PMTiles file: named after the file, zooms, bounds, centre and
// attribution from its header and metadata. Nothing when the file is not a readable pack.
std::optional<PackDto> read_pack_entry(const std::filesystem::path& path);

// The "pmtiles" description of the readable packs among `paths`, in their order; nothing when
// none is readable.
std::optional<MapSourceDto> region_pack_source(std::span<const std::filesystem::path> paths);

// The entry of the installed world overview pack; nothing (and a warning) when unreadable.
std::optional<PackDto> overview_source(const std::filesystem::path& path);

// The "xyz" description of streamed tiles.
MapSourceDto streamed_tiles_source(const RemoteTiles& tiles);

// Lays the region packs over the streamed description, which becomes "hybrid" when there is at
// least one pack; its tiles, zoom range, tile size and schema stay.
void merge_region_packs(MapSourceDto& streamed, MapSourceDto region);

// The description used when there is nothing to draw.
MapSourceDto placeholder_source();

// The attributions trimmed, without empty texts and repetitions, joined with " · ".
std::string join_attributions(std::span<const std::string> attributions);

}  // namespace korvane::app::map
