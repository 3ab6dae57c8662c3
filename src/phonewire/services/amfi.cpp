/*
 * Opens the Developer Mode service by asking lockdown to start it under its service name.
 */
#include "phonewire/services/amfi.hpp"

#include "phonewire/services/lockdown.hpp"

namespace phonewire::services {

asio::awaitable<PhonewireResult<DeviceConnection>> connect_amfi(const DeviceProvider& provider) {
  return connect_lockdown_service(provider, std::string(kAmfiService));
}

}  // namespace phonewire::services
