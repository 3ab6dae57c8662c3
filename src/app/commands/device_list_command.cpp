/*
 * Lists devices through the given lister, stores the listed rows in the app state, and answers the
 * whole list as JSON, including a failed listing.
 */
#include "app/commands/device_list_command.hpp"

namespace korvane::app::commands {

asio::awaitable<CommandResult> devices_list(std::shared_ptr<AppState> state,
                                            std::shared_ptr<devices::DeviceLister> lister) {
  auto list = co_await lister->list_devices_with_service();
  state->set_devices(list.devices);
  co_return core::device::device_list_to_json(list);
}

}  // namespace korvane::app::commands
