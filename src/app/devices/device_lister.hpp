#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "app/devices/trust_requests.hpp"
#include "app/services/device_reports.hpp"
#include "base/clock.hpp"
#include "core/device/device_list.hpp"
#include "phonewire/usbmuxd/address.hpp"
#include "platform/device_service.hpp"

namespace korvane::app {
class Application;
}

namespace korvane::app::devices {

// After a check finds the device service's socket, the listing tries again this many times,
// this far apart.
inline constexpr int service_relist_attempts = 20;
inline constexpr base::Duration service_relist_delay = std::chrono::milliseconds(250);

// One listing of the phones on a multiplexer: core::device::list_devices in production.
using ListFunction = std::function<asio::awaitable<std::expected<core::device::DeviceListing, core::device::DeviceError>>(
    phonewire::usbmuxd::UsbmuxdAddress address)>;

// The application's one way to list the phones, for the `devices_list` and `reset` commands and
// the device watcher. Any number of callers may list at once.
class DeviceLister {
 public:
  struct Parts {
    ListFunction list;
    std::function<phonewire::usbmuxd::UsbmuxdAddress()> address;
    std::shared_ptr<platform::DeviceService> service;
    std::shared_ptr<TrustRequests> trust;
    std::shared_ptr<DeviceReports> reports;
    std::shared_ptr<base::Clock> clock;
  };

  explicit DeviceLister(Parts parts) : parts_(std::move(parts)) {}

  // Lists the phones and never fails: a listing that failed as a whole is a list with no rows
  // and its error. What a multiplexer that does not answer means is read from this listing's own
  // connect error. Its socket file absent: with the program installed, an empty list without an
  // error (the daemon only runs while a phone is attached); without it, the error that the
  // service is missing. Anything else (a socket that refuses): the device service is checked (at
  // most once every 30 seconds) and, when its socket is there, the listing is retried for a while.
  // Every listing is handed to diagnostics; untrusted phones are asked to trust this computer.
  asio::awaitable<core::device::DeviceList> list_devices_with_service();

  platform::DeviceService& service() { return *parts_.service; }

 private:
  asio::awaitable<std::expected<core::device::DeviceListing, core::device::DeviceError>> relist_after_check(
      core::device::DeviceError first, const phonewire::usbmuxd::UsbmuxdAddress& address);

  Parts parts_;
};

// The lister of the running application: the core's listing on the multiplexer, the system's
// device service, trust requests that pair through the multiplexer on the application's runtime.
std::shared_ptr<DeviceLister> make_device_lister(Application& app);

// The error of a listing that failed because the device service is not installed at all.
core::device::ErrorReason device_service_missing();

}  // namespace korvane::app::devices
