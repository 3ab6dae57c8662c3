#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include "plist/error.hpp"
#include "plist/value.hpp"

namespace phonewire::usbmuxd {

// How a phone is attached to the multiplexer.
struct Usb {
  friend bool operator==(const Usb&, const Usb&) = default;
};
struct Network {
  asio::ip::address address;
  friend bool operator==(const Network&, const Network&) = default;
};
struct UnknownConnection {
  std::string text;
  friend bool operator==(const UnknownConnection&, const UnknownConnection&) = default;
};
using ConnectionType = std::variant<Usb, Network, UnknownConnection>;

// "Usb", "Network(192.168.0.4)" or "Unknown(\"text\")".
std::string debug_string(const ConnectionType& type);

// One element of a "DeviceList" answer as read.
struct RawUsbmuxdDevice {
  std::uint32_t device_id = 0;
  std::string connection_type;
  std::optional<plist::Data> network_address;
  std::string serial_number;
};

// One phone attached to the multiplexer.
struct UsbmuxdDevice {
  std::string udid;
  ConnectionType connection_type;
  std::uint32_t device_id = 0;
  friend bool operator==(const UsbmuxdDevice&, const UsbmuxdDevice&) = default;
};

// Reads the "DeviceList" of a ListDevices answer; any shape error fails the whole list.
plist::Result<std::vector<RawUsbmuxdDevice>> parse_device_list(const plist::Dictionary& answer);

// Converts one entry; the error is the reason the entry is left out (a warning is logged).
std::expected<UsbmuxdDevice, std::string> usbmuxd_device_from_raw(const RawUsbmuxdDevice& raw);

// Every convertible entry, in the daemon's order.
std::vector<UsbmuxdDevice> convert_devices(const std::vector<RawUsbmuxdDevice>& raw);

}  // namespace phonewire::usbmuxd
