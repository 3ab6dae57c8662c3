#include "shell/map_origins.hpp"

#include <algorithm>
#include <future>

#include "app/map/map_source.hpp"
#include "app/services/neighbours.hpp"
#include "platform/folders.hpp"
#include "shell/context.hpp"

namespace korvane::shell {

std::vector<std::string> map_source_origins(const app::map::MapSourceDto& source) {
  std::vector<std::string> origins;
  const auto add = [&origins](const std::string& address) {
    auto origin = web_origin(address);
    if (origin && std::find(origins.begin(), origins.end(), *origin) == origins.end()) origins.push_back(*origin);
  };
  for (const auto& tile : source.tiles) add(tile);
  if (source.glyphs) add(*source.glyphs);
  if (source.sprite) add(*source.sprite);
  return origins;
}

std::string resolve_map_connect_sources(const app::AppHandle& app) {
  std::promise<app::map::MapSourceDto> resolved;
  auto answer = resolved.get_future();
  app->runtime().spawn(
      [app, &resolved]() -> asio::awaitable<void> {
        // Arguments are named locals: g++ 12 destroys temporaries inside a co_await twice.
        app::map::MapSourcePlaces places{
            .config_folder = platform::config_dir(),
            .packs_folder = app->services().packs_dir(*app),
            .pool = &app->runtime().blocking_pool(),
        };
        auto source = co_await app::map::resolve_map_source(std::move(places));
        resolved.set_value(std::move(source));
      },
      "map source for the page's policy");
  std::string joined;
  for (const auto& origin : map_source_origins(answer.get())) {
    if (!joined.empty()) joined += ' ';
    joined += origin;
  }
  return joined;
}

}  // namespace korvane::shell
