#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/coordinate.hpp"
#include "core/observe/observe.hpp"
#include "phonewire/error.hpp"

namespace korvane::core::device {

// The device-protocol library's error, which the core wraps or maps into its own.
using PhonewireError = phonewire::PhonewireError;

// The cases of the core's one error type, each carrying its details. Their order is the kind's
// index, which the session's fault and retry classification reads.
struct MuxdUnavailable { PhonewireError error; };
struct NoDevice {};
struct DeviceGone { std::string udid; };
struct NotPaired {};
struct DeviceLocked {};
struct DeveloperModeDisabled {};
struct DeveloperModePending {};
struct DdiNotFound {};
struct DdiUnreadable { std::string path; std::string reason; };
struct DdiDownloadFailed { std::string reason; };
struct DdiDownloadRejected { std::string reason; };
struct DdiMountFailed { std::string ios_version; PhonewireError source; };
struct UnsupportedIos { std::string found; std::string minimum; };
struct TunnelFailed { PhonewireError error; };
struct InvalidCoordinate { CoordinateError error; };
struct SessionClosed {};
struct Device { PhonewireError error; };

enum class DeviceErrorKind : std::uint8_t {
  muxd_unavailable,
  no_device,
  device_gone,
  not_paired,
  device_locked,
  developer_mode_disabled,
  developer_mode_pending,
  ddi_not_found,
  ddi_unreadable,
  ddi_download_failed,
  ddi_download_rejected,
  ddi_mount_failed,
  unsupported_ios,
  tunnel_failed,
  invalid_coordinate,
  session_closed,
  device,
};

// Every core operation that talks to a phone, reads a disk image or checks a coordinate fails
// with a DeviceError. Each kind has a stable code, a user sentence, a hint and a transient flag.
struct DeviceError {
  std::variant<MuxdUnavailable, NoDevice, DeviceGone, NotPaired, DeviceLocked, DeveloperModeDisabled,
               DeveloperModePending, DdiNotFound, DdiUnreadable, DdiDownloadFailed, DdiDownloadRejected,
               DdiMountFailed, UnsupportedIos, TunnelFailed, InvalidCoordinate, SessionClosed, Device>
      value;

  DeviceErrorKind kind() const { return static_cast<DeviceErrorKind>(value.index()); }
  // The snake_case code, e.g. "devmode_disabled".
  std::string_view code() const;
  std::string_view hint() const;
  // True for the kinds worth a reconnection: device_gone, tunnel_failed, device_error.
  bool transient() const;
};

// The error record a command answers with and a link state carries as its reason: kind and hint
// point into constant tables, only the message is composed. The application's error record has
// the same four fields.
struct ErrorReason {
  std::string_view kind;
  std::string message;
  std::string_view hint;
  bool transient = false;

  bool operator==(const ErrorReason&) const = default;
};

// The error's user sentence.
std::string describe_device_error(const DeviceError& error);
ErrorReason error_reason(const DeviceError& error);
// The sentence followed by ": cause" for each underlying error in turn.
std::string device_error_chain(const DeviceError& error);
// Turns a device-protocol error into the core's error, recording its diagnostic text as the
// attempt's detail first (nothing is recorded outside an observation scope).
DeviceError device_error_from(PhonewireError error, observe::Observe observe = {});
// The coordinate check every command that takes a coordinate applies.
std::expected<Coordinate, DeviceError> checked_coordinate(double latitude, double longitude);

// The muxd_unavailable hint: what a user of this platform does to get the device service going.
inline constexpr std::string_view muxd_unavailable_hint =
    "Install usbmuxd from your distribution's packages, then plug your iPhone in again.";

}  // namespace korvane::core::device
