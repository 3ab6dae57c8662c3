#pragma once

#include <filesystem>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "app/map/map_source_records.hpp"
#include "app/map/remote_tiles.hpp"

namespace korvane::app::map {

// Where one resolution looks.
struct MapSourcePlaces {
  std::filesystem::path config_folder;               // holds map.json and tiles.json
  std::optional<std::filesystem::path> packs_folder;  // none: no region packs, no overview
  asio::thread_pool* pool = nullptr;                 // runs the tiles.json probe
  ProbeTimeouts probe_timeouts{};
  // Whether a tile service that names no top zoom is asked for it. Without the probe its tiles
  // are taken as configured, for callers that need only the addresses (and no network wait).
  bool probe_tiles = true;
};

// Decides what the map view draws, in order: a map source file, then region packs, the world
// overview pack and streamed tiles, then the placeholder. Never fails: what went wrong on the
// way is the first failure recorded, carried in `degraded`.
asio::awaitable<MapSourceDto> resolve_map_source(MapSourcePlaces places);

}  // namespace korvane::app::map
