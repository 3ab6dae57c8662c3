/*
 * Answers the map view's two queries. The first is which map source to draw, resolved on the
 * blocking pool from the config folder and the road-pack folder. The second is the computer's
 * rough position from the coarse-location service. Both queries wait on the blocking pool rather
 * than on the calling task.
 */
#include "app/commands/map_commands.hpp"

#include "app/map/coarse_location.hpp"
#include "app/map/map_source.hpp"
#include "app/services/neighbours.hpp"
#include "platform/folders.hpp"

namespace korvane::app::commands {

asio::awaitable<CommandResult> map_source(AppHandle app) {
  // Arguments are named locals: g++ 12 destroys temporaries inside a co_await twice.
  map::MapSourcePlaces places{
      .config_folder = platform::config_dir(),
      .packs_folder = app->services().packs_dir(*app),
      .pool = &app->runtime().blocking_pool(),
  };
  const auto source = co_await map::resolve_map_source(std::move(places));
  std::string out;
  map::map_source_to_json(source, out);
  co_return out;
}

asio::awaitable<CommandResult> map_near(AppHandle app) {
  auto url = map::near_url();
  // A lookup with no answer becomes JSON null, not a rejection.
  const auto near = co_await map::locate_near(std::move(url), app->runtime().blocking_pool());
  co_return near ? map::near_to_json(*near) : json_null();
}

}  // namespace korvane::app::commands
