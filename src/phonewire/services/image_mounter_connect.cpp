/*
 * Opens a connection to the image-mounting service through the shared lockdown path that starts a
 * named service.
 */
#include "phonewire/services/image_mounter_connect.hpp"

#include "phonewire/services/lockdown.hpp"

namespace phonewire::services {

asio::awaitable<PhonewireResult<DeviceConnection>> connect_image_mounter(const DeviceProvider& provider) {
  return connect_lockdown_service(provider, std::string(kImageMounterService));
}

}  // namespace phonewire::services
