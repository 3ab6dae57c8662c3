/*
 * Implements the provider's device operations, opening a fresh daemon connection for each call.
 * connect asks the daemon to reach a phone port and returns the resulting DeviceConnection.
 * get_pairing_file reads the phone's pair record, and debug prints the stored settings.
 */
#include "phonewire/usbmuxd/provider.hpp"

#include <fmt/format.h>

#include "phonewire/pairing/pairing_file.hpp"
#include "phonewire/usbmuxd/client.hpp"

namespace phonewire::usbmuxd {

std::string UsbmuxdProvider::debug() const {
  // The doubled braces print literal braces around the field list.
  return fmt::format("UsbmuxdProvider {{ addr: {}, tag: {}, udid: \"{}\", device_id: {}, label: \"{}\" }}",
                     describe(addr_), tag_, udid_, device_id_, label_);
}

// The coroutines copy what they need first, so they never borrow the provider while they run.
asio::awaitable<PhonewireResult<DeviceConnection>> UsbmuxdProvider::connect(std::uint16_t port) const {
  return [](UsbmuxdAddress addr, std::uint32_t tag, std::uint32_t device_id, std::string label,
            std::uint16_t target) -> asio::awaitable<PhonewireResult<DeviceConnection>> {
    auto connection = co_await connect_usbmuxd(addr, tag);
    if (!connection) co_return std::unexpected(connection.error());
    co_return co_await usbmuxd_connect_to_device(std::move(*connection), device_id, target, std::move(label));
  }(addr_, tag_, device_id_, label_, port);
}

asio::awaitable<PhonewireResult<pairing::PairingFile>> UsbmuxdProvider::get_pairing_file() const {
  return [](UsbmuxdAddress addr, std::uint32_t tag,
            std::string udid) -> asio::awaitable<PhonewireResult<pairing::PairingFile>> {
    auto connection = co_await connect_usbmuxd(addr, tag);
    if (!connection) co_return std::unexpected(connection.error());
    // The connection is a local of the coroutine. It serves the single ReadPairRecord exchange and
    // is destroyed when the coroutine finishes.
    co_return co_await usbmuxd_get_pair_record(*connection, udid);
  }(addr_, tag_, udid_);
}

}  // namespace phonewire::usbmuxd
