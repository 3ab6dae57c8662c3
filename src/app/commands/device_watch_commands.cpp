/*
 * Stops the device watcher by clearing the stored watch, and reports whether one is stored.
 */
#include "app/commands/device_watch_commands.hpp"

namespace korvane::app::commands {

asio::awaitable<CommandResult> devices_watch_stop(std::shared_ptr<AppState> state) {
  state->set_watch(std::nullopt);
  co_return json_null();
}

asio::awaitable<CommandResult> devices_watching(std::shared_ptr<AppState> state) {
  co_return json_bool(state->watching());
}

}  // namespace korvane::app::commands
