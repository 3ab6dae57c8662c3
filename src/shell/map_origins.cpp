/*
 * Works out the web origins the page's content-security policy must allow for the map. A
 * resolution of the map source runs as a task on the application's runtime while the caller waits
 * a bounded time. The answer's tile addresses, glyphs and sprite become a space-separated list of
 * origins without repeats. A late or failed resolution yields an empty string.
 */
#include "shell/map_origins.hpp"

#include <algorithm>
#include <future>
#include <memory>

#include "app/map/map_source.hpp"
#include "app/services/neighbours.hpp"
#include "base/log/log.hpp"
#include "platform/folders.hpp"
#include "shell/context.hpp"

namespace korvane::shell {

std::vector<std::string> map_source_origins(const app::map::MapSourceDto& source) {
  std::vector<std::string> origins;
  const auto add = [&origins](const std::string& address) {
    auto origin = web_origin(address);
    // Addresses that web_origin gives no origin for are skipped; the linear find drops repeats but
    // keeps first-seen order, so two tile addresses on one host add one origin.
    if (origin && std::find(origins.begin(), origins.end(), *origin) == origins.end()) origins.push_back(*origin);
  };
  for (const auto& tile : source.tiles) add(tile);
  if (source.glyphs) add(*source.glyphs);
  if (source.sprite) add(*source.sprite);
  return origins;
}

std::optional<app::map::MapSourceDto> resolve_within(base::Runtime& runtime,
                                                     std::function<asio::awaitable<app::map::MapSourceDto>()> resolve,
                                                     std::chrono::milliseconds bound) {
  // Shared with the task, which may outlive this wait.
  auto resolved = std::make_shared<std::promise<app::map::MapSourceDto>>();
  auto answer = resolved->get_future();
  runtime.spawn(
      [resolved, resolve = std::move(resolve)]() -> asio::awaitable<void> {
        try {
          auto source = co_await resolve();
          resolved->set_value(std::move(source));
        } catch (...) {
          resolved->set_exception(std::current_exception());
        }
      },
      "map source for the page's policy");
  // On a timeout the future is dropped, but the task still holds the promise through its shared
  // pointer, so its later set_value has somewhere to land.
  if (answer.wait_for(bound) != std::future_status::ready) {
    KLOG(warn, "korvane_app::shell", "map source not resolved in time, the page's policy names only the tile service",
         {"waited_ms", bound.count()});
    return std::nullopt;
  }
  try {
    // get rethrows an exception the task stored; the catches below turn it into a warning and an
    // empty answer.
    return answer.get();
  } catch (const std::exception& error) {
    KLOG(warn, "korvane_app::shell", "map source not resolved, the page's policy names only the tile service",
         {"error", error.what()});
  } catch (...) {
    KLOG(warn, "korvane_app::shell", "map source not resolved, the page's policy names only the tile service");
  }
  return std::nullopt;
}

std::string resolve_map_connect_sources(const app::AppHandle& app, std::chrono::milliseconds bound) {
  auto resolve = [app]() -> asio::awaitable<app::map::MapSourceDto> {
    // Arguments are named locals: g++ 12 destroys temporaries inside a co_await twice.
    app::map::MapSourcePlaces places{
        .config_folder = platform::config_dir(),
        .packs_folder = app->services().packs_dir(*app),
        .pool = &app->runtime().blocking_pool(),
        .probe_tiles = false,
    };
    co_return co_await app::map::resolve_map_source(std::move(places));
  };
  const auto source = resolve_within(app->runtime(), std::move(resolve), bound);
  std::string joined;
  // An unresolved source gives an empty string, not an error.
  if (!source) return joined;
  for (const auto& origin : map_source_origins(*source)) {
    if (!joined.empty()) joined += ' ';
    joined += origin;
  }
  return joined;
}

}  // namespace korvane::shell
