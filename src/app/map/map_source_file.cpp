/*
 * Reads the hand-written map override. parse_map_source_document maps a JSON document onto
 * MapSourceDto through RecordReader and reads each pack entry with read_pack. read_map_source_file
 * picks by extension: either a single pack file or a JSON document whose empty pack list is filled
 * from `archive`. resolve_map_source_override tries the environment variable and then map.json. It
 * decides which failure, if any, is left pending for the caller.
 */
#include "app/map/map_source_file.hpp"

#include <array>
#include <system_error>

#include "app/map/environment.hpp"
#include "app/map/local_sources.hpp"
#include "app/map/map_errors.hpp"
#include "app/map/packs_folder.hpp"
#include "app/map/record_reader.hpp"
#include "app/map/text.hpp"
#include "base/fs/files.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"

namespace korvane::app::map {
namespace {

constexpr const char* kTarget = "korvane_app::mapsource";

constexpr std::array<std::string_view, 14> kSourceMembers{
    "kind",  "schema",   "name",     "packs",     "archive",     "tiles",  "glyphs",
    "sprite", "min_zoom", "max_zoom", "tile_size", "attribution", "bounds", "center"};
constexpr std::array<std::string_view, 8> kPackMembers{"name",     "schema", "archive", "min_zoom",
                                                       "max_zoom", "bounds", "center",  "attribution"};

// `schema` defaults to the region schema when absent. The limits 255 passed to integer equal the
// largest uint8_t value the fields are cast to.
std::optional<PackDto> read_pack(const RecordDocument& document, const Json& value, std::string& error) {
  RecordReader reader(document, value, "PackDto", kPackMembers, true);
  PackDto pack;
  pack.name = reader.text("name");
  pack.schema = reader.text_or("schema", "openmaptiles");
  pack.archive = reader.text("archive");
  pack.min_zoom = static_cast<std::uint8_t>(reader.integer("min_zoom", 255));
  pack.max_zoom = static_cast<std::uint8_t>(reader.integer("max_zoom", 255));
  pack.bounds = reader.numbers<4>("bounds");
  pack.center = reader.numbers<3>("center");
  pack.attribution = reader.text("attribution");
  // The prefix makes the outer error name the `packs` member.
  if (!reader.ok()) {
    error = "`packs`: " + reader.error();
    return std::nullopt;
  }
  return pack;
}

}  // namespace

std::expected<MapSourceDto, std::string> parse_map_source_document(std::string_view text) {
  auto document = RecordDocument::parse(text);
  if (!document) return std::unexpected(document.error());
  RecordReader reader(*document, document->root(), "MapSourceDto", kSourceMembers, true);
  MapSourceDto source;
  source.kind = reader.text("kind");
  source.schema = reader.text("schema");
  source.name = reader.optional_text("name");
  // The first bad pack stops the loop and hands its error to the outer reader. The remaining
  // members are still read, but the final ok() check turns the result into that error.
  if (const Json* packs = reader.array("packs")) {
    for (const auto& item : *packs) {
      std::string error;
      auto pack = read_pack(*document, item, error);
      if (!pack) {
        reader.fail(std::move(error));
        break;
      }
      source.packs.push_back(std::move(*pack));
    }
  }
  source.archive = reader.optional_text("archive");
  source.tiles = reader.texts("tiles");
  source.glyphs = reader.optional_text("glyphs");
  source.sprite = reader.optional_text("sprite");
  source.min_zoom = static_cast<std::uint8_t>(reader.integer("min_zoom", 255));
  source.max_zoom = static_cast<std::uint8_t>(reader.integer("max_zoom", 255));
  // UINT32_MAX matches the largest value of the uint32_t field it is cast to.
  source.tile_size = static_cast<std::uint32_t>(reader.integer("tile_size", UINT32_MAX));
  source.attribution = reader.text("attribution");
  source.bounds = reader.numbers<4>("bounds");
  source.center = reader.numbers<3>("center");
  if (!reader.ok()) return std::unexpected(reader.error());
  return source;
}

void fill_packs_from_archive(MapSourceDto& source) {
  // This does nothing when packs were listed explicitly or no archive is named. An unreadable
  // archive leaves the list empty.
  if (!source.packs.empty() || !source.archive) return;
  if (auto pack = read_pack_entry(std::filesystem::path(*source.archive))) source.packs.push_back(std::move(*pack));
}

std::optional<MapSourceDto> read_map_source_file(const std::filesystem::path& path) {
  std::error_code error;
  // An empty path, a missing file and a non-regular file all give nothing, with no log.
  if (path.empty() || !std::filesystem::is_regular_file(path, error)) return std::nullopt;
  const auto extension = file_extension(path);
  if (!extension || !base::is_valid_utf8(*extension)) return std::nullopt;
  // A pack file goes through region_pack_source as a one-element list, so it gives a "pmtiles"
  // description, or nothing when unreadable.
  if (*extension == "pmtiles") {
    const std::filesystem::path paths[] = {path};
    return region_pack_source(paths);
  }
  if (*extension != "json") return std::nullopt;

  const std::string shown = utf8_lossy(path.native());
  // The read is capped at kMaxRecordDocumentBytes. Read failures and invalid UTF-8 are both logged
  // as unreadable, each with its own reason.
  auto text = base::fs::read_all(path, kMaxRecordDocumentBytes);
  if (!text || !base::is_valid_utf8(*text)) {
    const std::string reason = text ? "stream did not contain valid UTF-8" : text.error().message();
    KLOG(warn, kTarget, "map source unreadable", {"path", shown}, {"error", reason});
    return std::nullopt;
  }
  auto source = parse_map_source_document(*text);
  if (!source) {
    KLOG(warn, kTarget, "map source is not valid", {"path", shown}, {"error", source.error()});
    return std::nullopt;
  }
  fill_packs_from_archive(*source);
  return std::move(*source);
}

// Environment value set and usable: it wins. Set but unusable: map_config_invalid becomes pending.
// A blank value, such as "  ", is treated as unset, with no error. Then map.json: absent keeps any
// pending environment error. Usable clears that error. Unusable sets the error if none is pending.
MapSourceOverride resolve_map_source_override(const std::filesystem::path& config_folder) {
  MapSourceOverride result;
  if (auto value = environment_text("KORVANE_MAP_SOURCE")) {
    if (auto source = read_map_source_file(std::filesystem::path(*value))) {
      result.source = std::move(source);
      return result;
    }
    if (!trim_unicode_space(*value).empty()) result.pending = map_config_invalid();
  }
  const auto map_json = config_folder / "map.json";
  std::error_code error;
  if (!std::filesystem::is_regular_file(map_json, error)) return result;
  if (auto source = read_map_source_file(map_json)) {
    result.source = std::move(source);
    // A working map.json clears the environment error, so a bad variable does not mark the result
    // degraded.
    result.pending.reset();
    return result;
  }
  if (!result.pending) result.pending = map_config_invalid();
  return result;
}

}  // namespace korvane::app::map
