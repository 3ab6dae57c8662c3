/*
 * Resolves the multiplexer address from the environment reader on every call. When that reader
 * fails, it logs the error text and uses the default address.
 */
#include "app/devices/multiplexer.hpp"

#include "base/log/log.hpp"

namespace korvane::app {

phonewire::usbmuxd::UsbmuxdAddress multiplexer_address() {
  auto address = phonewire::usbmuxd::usbmuxd_address_from_env();
  if (address) return std::move(*address);
  KLOG(warn, "korvane_app", "USBMUXD_SOCKET_ADDRESS is not an address; using the system socket",
       {"value", address.error().text});
  return phonewire::usbmuxd::default_usbmuxd_address();
}

}  // namespace korvane::app
