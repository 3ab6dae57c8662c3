#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device/device_error.hpp"
#include "core/observe/observe.hpp"

namespace korvane::core::device {

// The oldest iOS a session can drive.
inline constexpr std::string_view MINIMUM_IOS = "17.4";

struct IosVersion {
  std::vector<std::uint32_t> components;  // at least one
  std::string text;                       // trimmed

  bool operator==(const IosVersion&) const = default;
};

// "17.4", " 17.4.1 ", "+18": dot-separated unsigned decimal numbers; none for anything else.
std::optional<IosVersion> parse_ios_version(std::string_view text);
// At least MINIMUM_IOS, comparing position by position with missing positions read as 0.
bool is_supported(const IosVersion& version);

// The marketing name of a 10-character "ProductType" such as "iPhone17,5"; anything else as is.
std::string marketing_name(std::string_view product_type);

enum class Transport : std::uint8_t { usb, network };

// Why a listed phone cannot be driven now.
enum class DeviceUnavailable : std::uint8_t { locked, not_trusted, trust_pending, unsupported_ios, network_only, unreadable };

std::string_view unavailable_name(DeviceUnavailable kind);
std::string_view unavailable_hint(DeviceUnavailable kind);
// The unavailable kind of a phone whose details could not be read.
DeviceUnavailable unavailable_for(DeviceErrorKind kind);

// One listed phone.
struct DeviceRow {
  std::string udid;
  std::string name;   // the phone's own name, "iPhone" when it has none
  std::string model;  // marketing name
  IosVersion version;
  Transport transport = Transport::usb;
  bool supported = false;
  std::optional<DeviceUnavailable> unavailable;  // none: the phone can be driven

  bool operator==(const DeviceRow&) const = default;
};

// The row of a phone whose details could not be read.
DeviceRow unreadable_row(std::string udid, Transport transport, DeviceUnavailable kind);

// A phone whose details could not be read, for diagnostics.
struct ListingFailure {
  std::string udid;
  std::string_view kind;
  std::string message;
  std::string detail;
  observe::ObserveRecord observe;
};

// What one listing found: a row for every phone, and the failures among them.
struct DeviceListing {
  std::vector<DeviceRow> rows;
  std::vector<ListingFailure> failures;
};

// What the interface receives: the rows, or the error of a listing that failed as a whole.
struct DeviceList {
  std::vector<DeviceRow> devices;
  std::optional<ErrorReason> error;
};

// {"devices":[{"udid","name","model","ios","transport","supported","unavailable":{kind,hint}|null}],"error":...}
std::string device_list_to_json(const DeviceList& list);

}  // namespace korvane::core::device
