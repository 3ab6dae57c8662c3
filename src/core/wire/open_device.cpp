/*
 * Finds a phone by UDID through the usbmuxd multiplexer and wraps it in a shared provider that
 * later connections go through. attached_phones opens a multiplexer connection, lists the devices
 * and maps each failure to a DeviceError. open_device scans that list and returns the first entry
 * whose udid matches exactly.
 */
#include "core/wire/open_device.hpp"

#include "phonewire/usbmuxd/client.hpp"

namespace korvane::core::wire {

using pipeline::DeviceResult;
using phonewire::usbmuxd::UsbmuxdDevice;

asio::awaitable<DeviceResult<std::vector<UsbmuxdDevice>>> attached_phones(phonewire::usbmuxd::UsbmuxdAddress address) {
  auto connection = co_await phonewire::usbmuxd::connect_usbmuxd(address, 0);
  if (!connection) co_return std::unexpected(device::DeviceError{device::MuxdUnavailable{connection.error()}});
  auto listed = co_await phonewire::usbmuxd::usbmuxd_list_devices(*connection);
  if (!listed) {
    // This DeviceGone carries no UDID; open_device fills it in when it receives one.
    if (listed.error().kind() == phonewire::PhonewireError::Kind::DeviceNotFound) {
      co_return std::unexpected(device::DeviceError{device::DeviceGone{}});
    }
    co_return std::unexpected(device::device_error_from(listed.error()));
  }
  co_return std::move(*listed);
}

asio::awaitable<DeviceResult<std::shared_ptr<const phonewire::usbmuxd::UsbmuxdProvider>>> open_device(
    phonewire::usbmuxd::UsbmuxdAddress address, std::string udid) {
  auto phones = co_await attached_phones(address);
  if (!phones) {
    if (auto* gone = std::get_if<device::DeviceGone>(&phones.error().value)) gone->udid = udid;
    co_return std::unexpected(std::move(phones.error()));
  }
  for (const UsbmuxdDevice& phone : *phones) {
    if (phone.udid != udid) continue;
    co_return std::make_shared<const phonewire::usbmuxd::UsbmuxdProvider>(
        std::move(address), phone.device_id, phone.udid, phone.device_id, std::string(provider_label));
  }
  // Reached when no listed entry matched, and also when the list was empty.
  co_return std::unexpected(device::DeviceError{device::DeviceGone{std::move(udid)}});
}

}  // namespace korvane::core::wire
