#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "app/devices/device_lister.hpp"
#include "app/dispatch/command_result.hpp"
#include "app/state/app_state.hpp"

namespace korvane::app::commands {

// Lists the phones now, stores the rows as the application's last listing (none when the
// listing failed) and answers the device list; never rejects.
asio::awaitable<CommandResult> devices_list(std::shared_ptr<AppState> state,
                                            std::shared_ptr<devices::DeviceLister> lister);

}  // namespace korvane::app::commands
