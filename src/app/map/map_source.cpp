/*
 * Chooses the map source in one coroutine. A usable override file returns at once. Otherwise the
 * resolution reads region packs and the overview from the packs folder, then the streamed-tile
 * configuration, probing for a top zoom when none is named. It prefers streamed tiles (with region
 * packs merged in), then region packs, then the placeholder. PendingError keeps the first failure
 * seen, so an override error outranks later tile errors. That error is attached as `degraded` to
 * whichever description is chosen.
 */
#include "app/map/map_source.hpp"

#include <variant>

#include "app/map/local_sources.hpp"
#include "app/map/map_source_file.hpp"
#include "app/map/packs_folder.hpp"
#include "base/log/log.hpp"

namespace korvane::app::map {
namespace {

// The first failure of one resolution; later ones are dropped.
class PendingError {
 public:
  // Once an error is held, later calls leave it unchanged.
  void record(AppError error) {
    if (!error_) error_ = std::move(error);
  }
  // Called once, on the branch that returns.
  std::optional<AppError> take() { return std::move(error_); }

 private:
  std::optional<AppError> error_;
};

}  // namespace

asio::awaitable<MapSourceDto> resolve_map_source(MapSourcePlaces places) {
  PendingError pending;
  auto override_source = resolve_map_source_override(places.config_folder);
  // An override is returned as read, with no `degraded` or `overview` set.
  if (override_source.source) co_return std::move(*override_source.source);
  if (override_source.pending) pending.record(std::move(*override_source.pending));

  std::optional<MapSourceDto> region;
  std::optional<PackDto> overview;
  if (places.packs_folder) {
    const auto packs = list_region_packs(*places.packs_folder);
    region = region_pack_source(packs);
    if (auto installed = installed_overview_pack(*places.packs_folder)) overview = overview_source(*installed);
  }

  std::optional<RemoteTiles> streamed;
  auto choice = remote_tiles_config(places.config_folder);
  if (auto* error = std::get_if<AppError>(&choice)) {
    pending.record(std::move(*error));
  } else if (auto* tiles = std::get_if<RemoteTiles>(&choice)) {
    // The probe runs only when no top zoom is configured and probing is wanted. Without it,
    // streamed_tiles_source fills in the fallback zoom.
    if (tiles->max_zoom || !places.probe_tiles) {
      streamed = std::move(*tiles);
    } else {
      // A named argument: g++ 12 destroys temporaries inside a co_await twice.
      RemoteTiles unprobed = std::move(*tiles);
      // places.pool is dereferenced, so it must be non-null whenever probe_tiles is true and the
      // configuration names no top zoom.
      auto probed = co_await probe_tile_json(std::move(unprobed), *places.pool, places.probe_timeouts);
      // A failed probe leaves `streamed` empty, so the result falls back to region packs or the
      // placeholder.
      if (probed)
        streamed = std::move(*probed);
      else
        pending.record(std::move(probed.error()));
    }
  }

  if (streamed) {
    MapSourceDto source = streamed_tiles_source(*streamed);
    if (region) merge_region_packs(source, std::move(*region));
    source.degraded = pending.take();
    source.overview = std::move(overview);
    co_return source;
  }
  if (region) {
    region->degraded = pending.take();
    region->overview = std::move(overview);
    co_return std::move(*region);
  }
  // The placeholder gets no overview, even when one was read.
  KLOG(info, "korvane_app::mapsource", "map source: placeholder, no pack found");
  MapSourceDto placeholder = placeholder_source();
  placeholder.degraded = pending.take();
  co_return placeholder;
}

}  // namespace korvane::app::map
