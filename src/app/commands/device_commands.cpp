/*
 * Thin coroutine wrappers for the device list, device watcher and known-device commands. Each
 * makes one call to the services, app state or known-device store and answers the result as JSON.
 */
#include "app/commands/device_commands.hpp"

#include "app/services/neighbours.hpp"
#include "app/sessions/device_watcher.hpp"

namespace korvane::app::commands {

asio::awaitable<CommandResult> devices_list(AppHandle app, std::shared_ptr<AppState> state) {
  const auto list = co_await app->services().list_devices_with_service(*app);
  // The listed rows replace the stored devices before the list is answered.
  state->set_devices(list.devices);
  co_return core::device::device_list_to_json(list);
}

asio::awaitable<CommandResult> devices_watch_start(AppHandle app, std::shared_ptr<AppState>) {
  // The state argument is not read here; start_device_watch does the work.
  start_device_watch(app);
  co_return json_null();
}

asio::awaitable<CommandResult> devices_watch_stop(std::shared_ptr<AppState> state) {
  // Clearing the stored watch is how the running watcher is cancelled.
  state->set_watch(std::nullopt);
  co_return json_null();
}

asio::awaitable<CommandResult> devices_watching(std::shared_ptr<AppState> state) {
  co_return json_bool(state->watching());
}

asio::awaitable<CommandResult> device_known(std::shared_ptr<KnownDevices> known, std::string udid) {
  co_return json_bool(known->is_known(udid));
}

}  // namespace korvane::app::commands
