#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::core {

// How a listed phone is reached.
enum class Transport { usb, network };

// Why a listed phone cannot be used right now: a stable code ("locked", "not_trusted",
// "trust_pending", "unsupported_ios", "network_only", "unreadable") and what to do about it.
// Both texts come from the device lister's constant tables.
struct DeviceUnavailable {
  std::string_view kind;
  std::string_view hint;

  friend bool operator==(const DeviceUnavailable&, const DeviceUnavailable&) = default;
};

// One listed phone. This is the form the shared application state stores and copies; the
// device lister fills it and may add fields, but keeps it a plain value type.
struct DeviceRow {
  std::string udid;
  std::string name;
  std::string model;
  std::string ios;
  Transport transport = Transport::usb;
  bool supported = false;
  std::optional<DeviceUnavailable> unavailable;

  friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

}  // namespace korvane::core
