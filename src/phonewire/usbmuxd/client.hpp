#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "phonewire/connection.hpp"
#include "phonewire/device_socket.hpp"
#include "phonewire/error.hpp"
#include "phonewire/usbmuxd/address.hpp"
#include "phonewire/usbmuxd/device.hpp"
#include "plist/value.hpp"

namespace phonewire::pairing {
struct PairingFile;
}

namespace phonewire::usbmuxd {

// The text sent as "ClientVersionString".
inline constexpr std::string_view kClientVersion = "korvane-phonewire";
// The answer text the core recognises as "this phone has no pair record".
inline constexpr std::string_view kMissingPairRecordData = "missing PairRecordData in pair record response";

// One open connection to the multiplexer daemon. Carries one request and its answer at a time.
struct UsbmuxdConnection {
  DeviceSocketPtr socket;
  std::uint32_t tag = 0;
};

// Opens a connection to the daemon (one attempt, no time limit of its own).
asio::awaitable<PhonewireResult<UsbmuxdConnection>> connect_usbmuxd(const UsbmuxdAddress& address, std::uint32_t tag);

asio::awaitable<PhonewireResult<void>> send_usbmuxd_plist(UsbmuxdConnection& connection,
                                                          const plist::Dictionary& request);
asio::awaitable<PhonewireResult<plist::Dictionary>> read_usbmuxd_plist(UsbmuxdConnection& connection);

// The attached phones, in the daemon's order; entries that cannot be converted are left out.
asio::awaitable<PhonewireResult<std::vector<UsbmuxdDevice>>> usbmuxd_list_devices(UsbmuxdConnection& connection);
asio::awaitable<PhonewireResult<pairing::PairingFile>> usbmuxd_get_pair_record(UsbmuxdConnection& connection,
                                                                      std::string udid);
// The host system's identifier.
asio::awaitable<PhonewireResult<std::string>> usbmuxd_read_buid(UsbmuxdConnection& connection);
// Stores a serialised pair record for the phone.
asio::awaitable<PhonewireResult<void>> usbmuxd_save_pair_record(UsbmuxdConnection& connection,
                                                                std::string udid, plist::Data record);
// Asks the daemon to connect through to `port` on the phone; consumes the connection, whose
// socket becomes the device connection's on success.
asio::awaitable<PhonewireResult<DeviceConnection>> usbmuxd_connect_to_device(UsbmuxdConnection connection,
                                                                             std::uint32_t device_id,
                                                                             std::uint16_t port, std::string label);

// Requests as written (keys in order); the port is sent with its two bytes swapped.
plist::Dictionary list_devices_request();
plist::Dictionary read_pair_record_request(const std::string& udid);
plist::Dictionary read_buid_request();
plist::Dictionary save_pair_record_request(const std::string& udid, plist::Data record);
plist::Dictionary connect_request(std::uint32_t device_id, std::uint16_t port);
// The outcome a Connect answer's "Number" names.
PhonewireResult<void> connect_result(const plist::Dictionary& answer);

}  // namespace phonewire::usbmuxd
