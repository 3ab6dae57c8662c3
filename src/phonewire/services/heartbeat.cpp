/*
 * Opens the heartbeat keep-alive service on the provider's device through the lockdown service
 * connection.
 */
#include "phonewire/services/heartbeat.hpp"

#include "phonewire/services/lockdown.hpp"

namespace phonewire::services {

asio::awaitable<PhonewireResult<DeviceConnection>> connect_heartbeat(const DeviceProvider& provider) {
  return connect_lockdown_service(provider, std::string(kHeartbeatService));
}

}  // namespace phonewire::services
