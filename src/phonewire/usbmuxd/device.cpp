/*
 * Turns the DeviceList of a ListDevices answer into UsbmuxdDevice values in two stages. First,
 * parse_device_list checks the shape of every entry through typed_entry and parse_entry, failing
 * the whole list on the first bad field. Then usbmuxd_device_from_raw maps the connection type,
 * decoding a Network entry's NetworkAddress socket-address bytes into an IPv4 or IPv6 address.
 * convert_devices keeps the entries that convert and drops the rest, with drop logging a warning
 * for each.
 */
#include "phonewire/usbmuxd/device.hpp"

#include <array>

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace phonewire::usbmuxd {
namespace {

constexpr const char* kLogTarget = "phonewire::usbmuxd::des";

constexpr std::uint8_t kFamilyV4 = 2;
constexpr std::uint8_t kFamilyV6 = 0x17;
constexpr std::uint8_t kLengthV4 = 0x10;
constexpr std::uint8_t kLengthV6 = 0x1C;
constexpr std::size_t kSizeV4 = 16;
constexpr std::size_t kSizeV6 = 28;

// Gives two uppercase hex digits, so 0x1C prints as "1C"; used in warning texts and
// UnknownConnection texts.
std::string hex2(std::uint8_t value) { return fmt::format("{:02X}", value); }

// Looks up key and returns its value as T. Otherwise it returns null, with error saying whether
// the key was missing or held another kind; kind only names the expected kind in that message.
template <typename T>
const T* typed_entry(const plist::Dictionary& dict, std::string_view key, plist::Kind kind, std::string& error) {
  const plist::Value* value = dict.find(key);
  if (value == nullptr) {
    error = fmt::format("missing field `{}`", key);
    return nullptr;
  }
  const T* typed = value->get<T>();
  if (typed == nullptr) {
    error = fmt::format("invalid type for `{}`: found {}, expected {}", key, plist::kind_name(value->kind()),
                        plist::kind_name(kind));
  }
  return typed;
}

plist::Result<RawUsbmuxdDevice> parse_entry(const plist::Value& element) {
  std::string error;
  const auto* entry = element.as_dictionary();
  if (entry == nullptr) {
    return plist::fail(fmt::format("invalid type for DeviceList element: found {}, expected dictionary",
                                   plist::kind_name(element.kind())));
  }
  RawUsbmuxdDevice raw;
  const auto* id = typed_entry<plist::Integer>(*entry, "DeviceID", plist::Kind::integer, error);
  if (id == nullptr) return plist::fail(error);
  const auto id_value = id->to_u64();
  // Ids that to_u64 rejects, or that exceed UINT32_MAX, fail the entry, so the cast below never
  // truncates.
  if (!id_value || *id_value > UINT32_MAX) {
    return plist::fail(fmt::format("invalid value for `DeviceID`: {}, expected an unsigned 32-bit integer",
                                   id->to_string()));
  }
  raw.device_id = static_cast<std::uint32_t>(*id_value);
  const auto* properties = typed_entry<plist::Dictionary>(*entry, "Properties", plist::Kind::dictionary, error);
  if (properties == nullptr) return plist::fail(error);
  const auto* type = typed_entry<std::string>(*properties, "ConnectionType", plist::Kind::string, error);
  if (type == nullptr) return plist::fail(error);
  const auto* serial = typed_entry<std::string>(*properties, "SerialNumber", plist::Kind::string, error);
  if (serial == nullptr) return plist::fail(error);
  raw.connection_type = *type;
  raw.serial_number = *serial;
  // NetworkAddress is optional, but when present it must be data. Its absence only matters later,
  // for Network entries.
  if (properties->contains("NetworkAddress")) {
    const auto* address = typed_entry<plist::Data>(*properties, "NetworkAddress", plist::Kind::data, error);
    if (address == nullptr) return plist::fail(error);
    raw.network_address = *address;
  }
  return raw;
}

std::expected<ConnectionType, std::string> drop(const char* warning, const char* reason) {
  KLOG(warn, kLogTarget, warning);
  return std::unexpected(std::string(reason));
}

std::expected<ConnectionType, std::string> ipv4_at_4(const plist::Data& bytes) {
  if (bytes.size() < kSizeV4) {
    return drop("IPv4 address is less than 16 bytes", "IPv4 network address too short, expected 16 bytes");
  }
  return Network{asio::ip::address_v4({bytes[4], bytes[5], bytes[6], bytes[7]})};
}

// Copies the 16 address bytes from offsets 8 to 23 of a value that must be at least 28 bytes long.
std::expected<ConnectionType, std::string> ipv6_at_8(const plist::Data& bytes) {
  if (bytes.size() < kSizeV6) {
    return drop("IPv6 address is less than 28 bytes", "IPv6 network address too short, expected 28 bytes");
  }
  asio::ip::address_v6::bytes_type v6{};
  std::copy(bytes.begin() + 8, bytes.begin() + 24, v6.begin());
  return Network{asio::ip::address_v6(v6)};
}

// The address is a socket-address structure: the family in the first byte, or its length in
// the first byte and the family in the second.
std::expected<ConnectionType, std::string> network_from_sockaddr(const std::optional<plist::Data>& address) {
  if (!address) {
    return drop("Device is network attached, but has no network info", "network device missing NetworkAddress field");
  }
  const auto& bytes = *address;
  // Checking for eight bytes here keeps the reads of b0 and b1 in range; the per-family helpers
  // then demand 16 or 28 bytes.
  if (bytes.size() < 8) return drop("Device address bytes len < 8", "network address too short, expected at least 8 bytes");
  const std::uint8_t b0 = bytes[0];
  const std::uint8_t b1 = bytes[1];
  const auto unknown = [](std::uint8_t family) { return UnknownConnection{"Network " + hex2(family)}; };
  // Two cases give UnknownConnection("Network XX") rather than an error: a length byte followed by
  // the wrong family, and an unrecognised first byte. Such a device is still listed; only a
  // missing or short address drops it.
  switch (b0) {
    case kFamilyV4:
      return ipv4_at_4(bytes);
    case kLengthV4:
      if (b1 == kFamilyV4) return ipv4_at_4(bytes);
      KLOG(warn, kLogTarget,
           fmt::format("Expected IPv4 family ({}) but got {} for length 0x10", hex2(kFamilyV4), hex2(b1)));
      return unknown(b1);
    case kFamilyV6:
      return ipv6_at_8(bytes);
    case kLengthV6:
      if (b1 == kFamilyV6) return ipv6_at_8(bytes);
      KLOG(warn, kLogTarget,
           fmt::format("Expected IPv6 family ({}) but got {} for length 0x1C", hex2(kFamilyV6), hex2(b1)));
      return unknown(b1);
    default:
      KLOG(warn, kLogTarget, fmt::format("Unknown IP address protocol: {}", hex2(b0)));
      return unknown(b0);
  }
}

}  // namespace

std::string debug_string(const ConnectionType& type) {
  if (std::holds_alternative<Usb>(type)) return "Usb";
  if (const auto* network = std::get_if<Network>(&type)) return fmt::format("Network({})", network->address.to_string());
  return fmt::format("Unknown(\"{}\")", std::get<UnknownConnection>(type).text);
}

plist::Result<std::vector<RawUsbmuxdDevice>> parse_device_list(const plist::Dictionary& answer) {
  std::string error;
  const auto* list = typed_entry<plist::Array>(answer, "DeviceList", plist::Kind::array, error);
  if (list == nullptr) return plist::fail(error);
  std::vector<RawUsbmuxdDevice> devices;
  devices.reserve(list->size());
  for (const auto& element : *list) {
    auto raw = parse_entry(element);
    // The first entry that fails parse_entry fails the whole list, and the entries already parsed
    // are discarded.
    if (!raw) return std::unexpected(raw.error());
    devices.push_back(std::move(*raw));
  }
  return devices;
}

std::expected<UsbmuxdDevice, std::string> usbmuxd_device_from_raw(const RawUsbmuxdDevice& raw) {
  ConnectionType type;
  // The comparison is exact and case-sensitive. Any text other than "USB" or "Network" is kept as
  // an UnknownConnection carrying that text, not dropped.
  if (raw.connection_type == "USB") {
    type = Usb{};
  } else if (raw.connection_type == "Network") {
    auto network = network_from_sockaddr(raw.network_address);
    if (!network) return std::unexpected(network.error());
    type = std::move(*network);
  } else {
    type = UnknownConnection{raw.connection_type};
  }
  KLOG(debug, kLogTarget, fmt::format("Connection type: {}", debug_string(type)));
  return UsbmuxdDevice{raw.serial_number, std::move(type), raw.device_id};
}

std::vector<UsbmuxdDevice> convert_devices(const std::vector<RawUsbmuxdDevice>& raw) {
  std::vector<UsbmuxdDevice> devices;
  for (const auto& entry : raw) {
    // A failed conversion is skipped. Its reason string is not kept, since drop has already logged
    // the warning.
    if (auto device = usbmuxd_device_from_raw(entry)) devices.push_back(std::move(*device));
  }
  return devices;
}

}  // namespace phonewire::usbmuxd
