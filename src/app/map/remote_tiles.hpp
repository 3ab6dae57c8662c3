#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "app/error.hpp"

namespace korvane::app::map {

// The top zoom assumed for streamed tiles whose service does not say, and for packs claiming 0.
inline constexpr std::uint8_t kFallbackTopZoom = 15;

// Where streamed vector tiles come from.
struct RemoteTiles {
  std::vector<std::string> tiles;  // URL templates with {z}, {x} and {y}
  std::string schema = "protomaps";
  std::uint8_t min_zoom = 0;
  std::optional<std::uint8_t> max_zoom;
  std::uint32_t tile_size = 512;
  std::string attribution;

  bool operator==(const RemoteTiles&) const = default;
};

// What `remote_tiles_config` finds: none when streamed tiles are off.
using RemoteTilesChoice = std::variant<std::monostate, RemoteTiles, AppError>;

// The attribution shown for a tile schema.
std::string_view default_attribution(std::string_view schema);

// Reads a tiles.json document: one object, known keys at most once, zooms as integers.
std::expected<RemoteTiles, std::string> parse_remote_tiles(std::string_view text);

// The record when it is complete and usable, else nothing; logs either way.
std::optional<RemoteTiles> validate_remote_tiles(RemoteTiles tiles);

// The streamed-tile configuration: $KORVANE_TILE_ENDPOINT (blank turns streamed tiles off),
// else tiles.json in the configuration folder, else the tile service of this build (none when
// the build names no tile service).
RemoteTilesChoice remote_tiles_config(const std::filesystem::path& config_folder);

// The template of the tile service this build names, or nothing.
std::optional<std::string> built_in_tile_template();

// The tiles.json address that goes with a template, or nothing.
std::optional<std::string> tile_json_url(std::string_view tile_template);

// The address of `path` on the tile service of this build, or nothing.
std::optional<std::string> default_tile_endpoint(std::string_view path);

// The road-pack catalogue: $KORVANE_PACK_CATALOGUE trimmed (blank: none), else the tile
// service's "packs/index.json".
std::optional<std::string> pack_catalogue_url();

struct ProbeTimeouts {
  std::chrono::milliseconds connect{1500};
  std::chrono::milliseconds total{2000};
};

// Asks the tile service for its top zoom. Gives the record back (with `max_zoom` set when the
// server said it) or `map_endpoint_invalid` when the server cannot be reached. The request runs
// on `pool`.
asio::awaitable<std::expected<RemoteTiles, AppError>> probe_tile_json(RemoteTiles tiles, asio::thread_pool& pool,
                                                                      ProbeTimeouts timeouts = {});

}  // namespace korvane::app::map
