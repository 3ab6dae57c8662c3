/*
 * Builds map source descriptions from local pack files and streamed-tile settings. read_pack_entry
 * turns one pack file's metadata into a PackDto, and region_pack_source combines the readable ones
 * into a single "pmtiles" description with a shared name, zoom span, bounds union and joined
 * attributions. overview_source does the same work for the world overview pack.
 * streamed_tiles_source gives the "xyz" description, and merge_region_packs lays region packs over
 * it as "hybrid". placeholder_source covers the case where nothing can be drawn. Every builder
 * starts from empty_description, so all of them carry the same glyph template.
 */
#include "app/map/local_sources.hpp"

#include <algorithm>
#include <system_error>
#include <vector>

#include "app/map/pack_meta.hpp"
#include "app/map/packs_folder.hpp"
#include "app/map/text.hpp"
#include "base/log/log.hpp"

namespace korvane::app::map {
namespace {

constexpr const char* kTarget = "korvane_app::mapsource";
constexpr std::string_view kRegionAttribution = "© OpenMapTiles © OpenStreetMap contributors";
constexpr std::string_view kOverviewName = "World overview";
constexpr std::string_view kOverviewSchema = "protomaps";
constexpr std::string_view kOverviewAttribution = "© Protomaps © OpenStreetMap contributors";
constexpr std::string_view kStreamedName = "Online map";
// Tile size given to region-pack and placeholder descriptions; streamed descriptions take theirs
// from the tile configuration instead.
constexpr std::uint32_t kLocalTileSize = 512;
// At most this many pack names go into the combined name; the rest are only counted, as " +N".
constexpr std::size_t kNamedPacks = 3;

// Text for log lines only, for example 0 and 14 give "0-14".
std::string zooms_text(std::uint8_t min_zoom, std::uint8_t max_zoom) {
  return std::to_string(min_zoom) + "-" + std::to_string(max_zoom);
}

// Log text for bounds: "none" when absent, otherwise the four values joined by commas in shortest
// form.
std::string bounds_text(const std::optional<std::array<double, 4>>& bounds) {
  if (!bounds) return "none";
  std::string out;
  for (double value : *bounds) {
    if (!out.empty()) out += ",";
    out += base::format_shortest(value);
  }
  return out;
}

// The file name without its extension; the whole name when it has none.
std::string pack_name_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto extension = file_extension(path);
  // The extra 1 removes the dot: for "alps.pmtiles" the extension has 7 characters and the name
  // has 12, so substr(0, 12 - 7 - 1) keeps "alps".
  return utf8_lossy(extension ? std::string_view(name).substr(0, name.size() - extension->size() - 1) : name);
}

// Common starting point of every description, so kind, schema and glyph template are always set
// together.
MapSourceDto empty_description(std::string_view kind, std::string_view schema) {
  MapSourceDto source;
  source.kind = std::string(kind);
  source.schema = std::string(schema);
  source.glyphs = std::string(kGlyphTemplate);
  return source;
}

}  // namespace

// Keeps the first appearance of each trimmed text, in input order. For example {" A ", "B", "A",
// ""} gives "A · B". `kept` holds views into the input and is copied into `out` before the input
// can go away.
std::string join_attributions(std::span<const std::string> attributions) {
  std::vector<std::string_view> kept;
  for (const auto& attribution : attributions) {
    const auto trimmed = trim_unicode_space(attribution);
    if (!trimmed.empty() && std::ranges::find(kept, trimmed) == kept.end()) kept.push_back(trimmed);
  }
  std::string out;
  for (const auto text : kept) {
    if (!out.empty()) out += " · ";
    out += text;
  }
  return out;
}

// The file name wins and the metadata name is used only when the file name is empty. A header top
// zoom of 0 is taken as unset and replaced by kFallbackTopZoom. A missing attribution gets the
// region default. Each accepted pack is logged.
std::optional<PackDto> read_pack_entry(const std::filesystem::path& path) {
  auto meta = read_pmtiles_metadata(path);
  if (!meta) return std::nullopt;
  PackDto pack;
  pack.name = pack_name_of(path);
  if (pack.name.empty()) pack.name = meta->name.value_or("");
  pack.schema = std::string(kRegionPackSchema);
  pack.archive = utf8_lossy(path.native());
  pack.attribution = meta->attribution ? *meta->attribution : std::string(kRegionAttribution);
  pack.min_zoom = meta->min_zoom;
  pack.max_zoom = meta->max_zoom == 0 ? kFallbackTopZoom : meta->max_zoom;
  pack.bounds = meta->bounds;
  pack.center = meta->center;
  KLOG(info, kTarget, "map source: region pack", {"pack", pack.name}, {"path", pack.archive},
       {"zooms", zooms_text(pack.min_zoom, pack.max_zoom)}, {"bounds", bounds_text(pack.bounds)});
  return pack;
}

// Unreadable files are skipped without a message here. Only an empty result makes the function
// give nothing.
std::optional<MapSourceDto> region_pack_source(std::span<const std::filesystem::path> paths) {
  std::vector<PackDto> packs;
  for (const auto& path : paths)
    if (auto pack = read_pack_entry(path)) packs.push_back(std::move(*pack));
  if (packs.empty()) return std::nullopt;

  MapSourceDto source = empty_description("pmtiles", kRegionPackSchema);
  std::string name;
  // The min bound stops the loop at the last pack when there are fewer than kNamedPacks. With five
  // packs a to e, the name is "a, b, c +2".
  for (std::size_t i = 0; i < std::min(packs.size(), kNamedPacks); ++i) {
    if (i > 0) name += ", ";
    name += packs[i].name;
  }
  if (packs.size() > kNamedPacks) name += " +" + std::to_string(packs.size() - kNamedPacks);
  source.name = std::move(name);
  // packs is non-empty here, which ranges::min and ranges::max require. The result spans the
  // lowest min_zoom and highest max_zoom of all packs.
  source.min_zoom = std::ranges::min(packs, {}, &PackDto::min_zoom).min_zoom;
  source.max_zoom = std::ranges::max(packs, {}, &PackDto::max_zoom).max_zoom;
  // The bounds are the union of the packs that have bounds. For example [5,45,10,48] and
  // [8,44,12,47] give [5,44,12,48]. When no pack has bounds, the source has none.
  for (const auto& pack : packs) {
    if (!pack.bounds) continue;
    if (!source.bounds) {
      source.bounds = pack.bounds;
      continue;
    }
    auto& b = *source.bounds;
    b = {std::min(b[0], (*pack.bounds)[0]), std::min(b[1], (*pack.bounds)[1]), std::max(b[2], (*pack.bounds)[2]),
         std::max(b[3], (*pack.bounds)[3])};
  }
  // A centre is set only for a single pack; with several packs, the description has none.
  if (packs.size() == 1) source.center = packs.front().center;
  std::vector<std::string> attributions;
  for (const auto& pack : packs) attributions.push_back(pack.attribution);
  source.attribution = join_attributions(attributions);
  source.tile_size = kLocalTileSize;
  source.packs = std::move(packs);
  return source;
}

// Unlike read_pack_entry, the name is fixed and a top zoom of 0 is kept as is. The file size is
// used only for the log, and is written as 0 when it cannot be read.
std::optional<PackDto> overview_source(const std::filesystem::path& path) {
  auto meta = read_pmtiles_metadata(path);
  if (!meta) {
    KLOG(warn, kTarget, "world overview pack unreadable, not drawn", {"path", utf8_lossy(path.native())});
    return std::nullopt;
  }
  PackDto pack;
  pack.name = std::string(kOverviewName);
  pack.schema = std::string(kOverviewSchema);
  pack.archive = utf8_lossy(path.native());
  pack.attribution = meta->attribution ? *meta->attribution : std::string(kOverviewAttribution);
  pack.min_zoom = meta->min_zoom;
  pack.max_zoom = meta->max_zoom;
  std::error_code error;
  const auto bytes = std::filesystem::file_size(path, error);
  KLOG(info, kTarget, "map source: world overview pack", {"path", pack.archive},
       {"zooms", zooms_text(pack.min_zoom, pack.max_zoom)}, {"bytes", error ? std::uintmax_t{0} : bytes});
  return pack;
}

MapSourceDto streamed_tiles_source(const RemoteTiles& tiles) {
  MapSourceDto source = empty_description("xyz", tiles.schema);
  source.name = std::string(kStreamedName);
  source.tiles = tiles.tiles;
  source.min_zoom = tiles.min_zoom;
  // When the tile configuration names no top zoom, the same fallback as for region packs applies.
  source.max_zoom = tiles.max_zoom.value_or(kFallbackTopZoom);
  source.tile_size = tiles.tile_size;
  source.attribution = tiles.attribution;
  return source;
}

// `region` is taken by value and its name and packs are moved out. When it has no packs,
// `streamed` is left untouched.
void merge_region_packs(MapSourceDto& streamed, MapSourceDto region) {
  if (region.packs.empty()) return;
  streamed.kind = "hybrid";
  streamed.name = std::move(region.name);
  streamed.bounds = region.bounds;
  streamed.center = region.center;
  streamed.packs = std::move(region.packs);
  // The streamed attribution comes first, and a region attribution equal to it after trimming is
  // dropped.
  const std::string both[] = {streamed.attribution, region.attribution};
  streamed.attribution = join_attributions(both);
}

// No tiles and no packs. The zoom range 0 to 18 and the local tile size are still set, so the
// description is complete.
MapSourceDto placeholder_source() {
  MapSourceDto source = empty_description("placeholder", "none");
  source.min_zoom = 0;
  source.max_zoom = 18;
  source.tile_size = kLocalTileSize;
  return source;
}

}  // namespace korvane::app::map
