/*
 * Names the Developer Mode lockdown service and declares the coroutine that opens a connection to
 * it.
 */
#pragma once

#include <string_view>

#include "phonewire/connection.hpp"
#include "phonewire/provider.hpp"

namespace phonewire::services {

// The Developer Mode service.
inline constexpr std::string_view kAmfiService = "com.apple.amfi.lockdown";

asio::awaitable<PhonewireResult<DeviceConnection>> connect_amfi(const DeviceProvider& provider);

}  // namespace phonewire::services
