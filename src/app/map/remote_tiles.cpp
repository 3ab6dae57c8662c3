/*
 * Decides where streamed map tiles come from. A tile endpoint from the environment wins, then a
 * tiles.json in the configuration folder, then a template built from the build's tile URL. Every
 * choice passes validate_remote_tiles, and no source at all is std::monostate. Later,
 * probe_tile_json asks the service's own tiles.json for its top zoom, running the blocking HTTP
 * request on a thread pool. JSON from files and from the service is read with the same strict
 * RecordDocument rules.
 */
#include "app/map/remote_tiles.hpp"

#include <array>

#include "app/map/environment.hpp"
#include "app/map/map_errors.hpp"
#include "app/map/record_reader.hpp"
#include "app/map/text.hpp"
#include "base/async/blocking.hpp"
#include "base/build_config.hpp"
#include "base/fs/files.hpp"
#include "base/http/client.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"

namespace korvane::app::map {
namespace {

constexpr const char* kTarget = "korvane_app::mapsource";
constexpr std::string_view kTileTemplatePath = "{z}/{x}/{y}.mvt";
constexpr std::size_t kMaxTileJsonBytes = 1024 * 1024;

// Only these names are checked for repeats; other keys in tiles.json are ignored.
constexpr std::array<std::string_view, 6> kTilesMembers{"tiles",    "schema",    "min_zoom",
                                                        "max_zoom", "tile_size", "attribution"};
// Only maxzoom is read from the service's answer; every other member, repeated or not, is ignored.
constexpr std::array<std::string_view, 1> kServedMembers{"maxzoom"};

// Text before the first "{" without trailing slashes.
std::string_view template_root(std::string_view tile_template) {
  // Without a '{' the whole template is kept. For "tiles/v1/{z}/{x}/{y}.mvt" the root is
  // "tiles/v1".
  std::string_view root = tile_template.substr(0, tile_template.find('{'));
  while (root.ends_with('/')) root.remove_suffix(1);
  return root;
}

bool only_space(std::string_view text) { return trim_unicode_space(text).empty(); }

RemoteTilesChoice validated(RemoteTiles tiles) {
  // Any refused configuration becomes the endpoint-invalid error choice.
  if (auto valid = validate_remote_tiles(std::move(tiles))) return std::move(*valid);
  return map_endpoint_invalid();
}

RemoteTilesChoice from_file(const std::filesystem::path& path) {
  const std::string shown = utf8_lossy(path.native());
  auto text = base::fs::read_all(path, kMaxRecordDocumentBytes);
  std::string error;
  if (!text)
    error = text.error().message();
  else if (!base::is_valid_utf8(*text))
    error = "stream did not contain valid UTF-8";
  if (!error.empty()) {
    KLOG(warn, kTarget, "tile config is unreadable", {"path", shown}, {"error", error});
    return map_config_invalid();
  }
  auto tiles = parse_remote_tiles(*text);
  if (!tiles) {
    KLOG(warn, kTarget, "remote tile config is not valid", {"path", shown}, {"error", tiles.error()});
    return map_config_invalid();
  }
  // Runs after parsing so that the default text follows the schema, which itself defaults to
  // protomaps.
  if (only_space(tiles->attribution)) tiles->attribution = std::string(default_attribution(tiles->schema));
  return validated(std::move(*tiles));
}

// top_zoom: the service named its top zoom; no_top_zoom: streaming goes on without one; failure:
// the endpoint is refused.
enum class ProbeOutcome { top_zoom, no_top_zoom, failure };

struct ProbeResult {
  ProbeOutcome outcome;
  std::uint8_t max_zoom = 0;
};

std::optional<std::uint8_t> parse_served_tile_json(std::string_view body, std::string& error) {
  auto document = RecordDocument::parse(body);
  if (!document) {
    error = document.error();
    return std::nullopt;
  }
  RecordReader reader(*document, document->root(), "ServedTileJson", kServedMembers, false);
  // Bounded by 255 so that the cast cannot truncate; when reading fails, the 0 is never used.
  const auto max_zoom = static_cast<std::uint8_t>(reader.integer("maxzoom", 255));
  if (!reader.ok()) {
    error = reader.error();
    return std::nullopt;
  }
  return max_zoom;
}

ProbeResult probe_blocking(const std::string& first_template, ProbeTimeouts timeouts) {
  const auto url = tile_json_url(first_template);
  // A template with an empty root fails without any request.
  if (!url) return {ProbeOutcome::failure};
  const auto client = base::http::ClientBuilder()
                          .connect_timeout(timeouts.connect)
                          .timeout(timeouts.total)
                          .max_body_bytes(kMaxTileJsonBytes)
                          .build();
  auto response = client.get(*url);
  if (!response) {
    using Kind = base::http::Error::Kind;
    // A timeout does not refuse the endpoint; it only loses the top zoom. A body above the size
    // limit counts as not TileJSON, and every other HTTP error refuses the endpoint.
    if (response.error().kind == Kind::timeout) {
      KLOG(warn, kTarget, "tiles.json slow, assuming a top zoom", {"url", *url}, {"error", response.error().message});
      return {ProbeOutcome::no_top_zoom};
    }
    if (response.error().kind != Kind::too_large) {
      KLOG(warn, kTarget, "tiles.json unreachable", {"url", *url}, {"error", response.error().message});
      return {ProbeOutcome::failure};
    }
    KLOG(warn, kTarget, "tiles.json is not TileJSON", {"url", *url}, {"error", response.error().message});
    return {ProbeOutcome::no_top_zoom};
  }
  std::string error;
  const auto max_zoom = parse_served_tile_json(response->body, error);
  if (!max_zoom) {
    KLOG(warn, kTarget, "tiles.json is not TileJSON", {"url", *url}, {"error", error});
    return {ProbeOutcome::no_top_zoom};
  }
  return {ProbeOutcome::top_zoom, *max_zoom};
}

}  // namespace

std::string_view default_attribution(std::string_view schema) {
  // Any schema other than protomaps gets the OpenMapTiles text.
  return schema == "protomaps" ? "© Protomaps © OpenStreetMap contributors"
                               : "© OpenMapTiles © OpenStreetMap contributors";
}

std::expected<RemoteTiles, std::string> parse_remote_tiles(std::string_view text) {
  auto document = RecordDocument::parse(text);
  if (!document) return std::unexpected(document.error());
  RecordReader reader(*document, document->root(), "RemoteTiles", kTilesMembers, false);
  RemoteTiles tiles;
  tiles.tiles = reader.texts("tiles", true);
  tiles.schema = reader.text_or("schema", "protomaps");
  // Zooms are bounded by 255, so the casts to uint8_t are lossless.
  tiles.min_zoom = static_cast<std::uint8_t>(reader.integer_or("min_zoom", 255, 0));
  if (auto max_zoom = reader.optional_integer("max_zoom", 255)) tiles.max_zoom = static_cast<std::uint8_t>(*max_zoom);
  tiles.tile_size = static_cast<std::uint32_t>(reader.integer_or("tile_size", UINT32_MAX, 512));
  tiles.attribution = reader.text_or("attribution", "");
  // The first fault is returned and the partly filled result is dropped.
  if (!reader.ok()) return std::unexpected(reader.error());
  return tiles;
}

std::optional<RemoteTiles> validate_remote_tiles(RemoteTiles tiles) {
  const auto usable_template = [](std::string_view t) {
    return (t.starts_with("https://") || t.starts_with("http://")) && t.find("{z}") != std::string_view::npos &&
           t.find("{x}") != std::string_view::npos && t.find("{y}") != std::string_view::npos;
  };
  // An absent max_zoom passes, but a present one must not be below min_zoom. An empty template
  // list, tile sizes other than 256 and 512, and other schemas are refused.
  const bool valid = !tiles.tiles.empty() && (!tiles.max_zoom || *tiles.max_zoom >= tiles.min_zoom) &&
                     (tiles.tile_size == 512 || tiles.tile_size == 256) &&
                     (tiles.schema == "openmaptiles" || tiles.schema == "protomaps") &&
                     std::ranges::all_of(tiles.tiles, usable_template);
  if (!valid) {
    KLOG(warn, kTarget, "remote tile configuration is incomplete");
    return std::nullopt;
  }
  KLOG(info, kTarget, "map source: streamed tiles", {"templates", tiles.tiles.size()}, {"schema", tiles.schema});
  return tiles;
}

std::optional<std::string> built_in_tile_template() {
  const std::string_view root = template_root(base::build_config::tile_url);
  // An empty build-time URL, or one whose text before the first '{' is only slashes, gives no
  // built-in template.
  if (root.empty()) return std::nullopt;
  return std::string(root) + "/" + std::string(kTileTemplatePath);
}

RemoteTilesChoice remote_tiles_config(const std::filesystem::path& config_folder) {
  if (auto endpoint = environment_text("KORVANE_TILE_ENDPOINT")) {
    // A blank endpoint gives no remote source, without looking at tiles.json or the built-in
    // template.
    if (only_space(*endpoint)) return std::monostate{};
    RemoteTiles tiles;
    // An unset schema means protomaps; any unknown name is refused later by validation.
    tiles.schema = environment_text("KORVANE_TILE_SCHEMA").value_or("protomaps");
    tiles.tiles = {std::move(*endpoint)};
    tiles.attribution = std::string(default_attribution(tiles.schema));
    return validated(std::move(tiles));
  }
  const auto path = config_folder / "tiles.json";
  std::error_code error;
  // A failed check counts as no file, so the built-in template is tried next.
  if (std::filesystem::is_regular_file(path, error)) return from_file(path);

  auto built_in = built_in_tile_template();
  if (!built_in) {
    KLOG(debug, kTarget, "streamed tiles: no tile service configured");
    return std::monostate{};
  }
  RemoteTiles tiles;
  tiles.tiles = {std::move(*built_in)};
  tiles.attribution = std::string(default_attribution(tiles.schema));
  return validated(std::move(tiles));
}

std::optional<std::string> tile_json_url(std::string_view tile_template) {
  const std::string_view root = template_root(tile_template);
  if (root.empty()) return std::nullopt;
  // For "tiles/v1/{z}/{x}/{y}.mvt" this gives "tiles/v1/tiles.json".
  return std::string(root) + "/tiles.json";
}

std::optional<std::string> default_tile_endpoint(std::string_view path) {
  const auto built_in = built_in_tile_template();
  if (!built_in) return std::nullopt;
  // Built from the same root as the built-in template.
  return std::string(template_root(*built_in)) + "/" + std::string(path);
}

std::optional<std::string> pack_catalogue_url() {
  const auto value = environment_text("KORVANE_PACK_CATALOGUE");
  // Unset uses the built-in service's catalogue, and set but blank gives none. Otherwise the
  // trimmed value is used as it is.
  if (!value) return default_tile_endpoint("packs/index.json");
  const auto trimmed = trim_unicode_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

asio::awaitable<std::expected<RemoteTiles, AppError>> probe_tile_json(RemoteTiles tiles, asio::thread_pool& pool,
                                                                      ProbeTimeouts timeouts) {
  // An empty template list probes an empty template, which tile_json_url refuses, so the result is
  // failure.
  const std::string first = tiles.tiles.empty() ? std::string() : tiles.tiles.front();
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto probe = [first, timeouts] { return probe_blocking(first, timeouts); };
  const auto result = co_await base::run_blocking(pool, std::move(probe));
  if (result.outcome == ProbeOutcome::top_zoom) {
    tiles.max_zoom = result.max_zoom;
    KLOG(info, kTarget, "streamed tiles: top zoom from the server", {"max_zoom", result.max_zoom});
    co_return tiles;
  }
  // The warning covers both remaining outcomes. no_top_zoom keeps the tiles with their configured
  // max_zoom, while failure refuses the endpoint.
  KLOG(warn, kTarget, "streamed tiles: no tiles.json, assuming a top zoom", {"fallback", kFallbackTopZoom});
  if (result.outcome == ProbeOutcome::failure) co_return std::unexpected(map_endpoint_invalid());
  co_return tiles;
}

}  // namespace korvane::app::map
