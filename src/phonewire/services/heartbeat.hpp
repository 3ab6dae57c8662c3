#pragma once

#include <string_view>

#include "phonewire/connection.hpp"
#include "phonewire/provider.hpp"

namespace phonewire::services {

// The keep-alive service: the phone sends "Marco", the host answers "Polo".
inline constexpr std::string_view kHeartbeatService = "com.apple.mobile.heartbeat";

asio::awaitable<PhonewireResult<DeviceConnection>> connect_heartbeat(const DeviceProvider& provider);

}  // namespace phonewire::services
