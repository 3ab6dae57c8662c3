#pragma once

#include <string_view>

#include "phonewire/connection.hpp"
#include "phonewire/provider.hpp"

namespace phonewire::services {

// The service that personalises and mounts the developer disk image.
inline constexpr std::string_view kImageMounterService = "com.apple.mobile.mobile_image_mounter";

asio::awaitable<PhonewireResult<DeviceConnection>> connect_image_mounter(const DeviceProvider& provider);

}  // namespace phonewire::services
