/*
 * Gives each DeviceError kind its stable code, hint and transient flag from one table indexed by
 * the variant's alternative, and turns errors into user sentences, error records and cause chains.
 * Protocol errors from the device library enter through device_error_from, which maps the kinds a
 * user can act on to their own cases and wraps the rest as Device. Coordinate checks enter through
 * checked_coordinate. describe_device_error supplies the sentence that both error_reason and
 * device_error_chain start from.
 */
#include "core/device/device_error.hpp"

#include <array>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/overloaded.hpp"

namespace korvane::core::device {

namespace {

struct KindInfo {
  std::string_view code;
  std::string_view hint;
  bool transient;
};

// Row i describes the variant's i-th alternative, so the rows must stay in the same order as
// DeviceError's variant, and the count 17 must match its alternatives. Reordering either would
// give errors another kind's code and hint. Only device_gone, tunnel_failed and device_error are
// marked transient.
constexpr std::array<KindInfo, 17> kind_table = {{
    {"muxd_unavailable", muxd_unavailable_hint, false},
    {"no_device", "Connect your iPhone with a cable, then unlock it.", false},
    {"device_gone", "Reconnect the cable.", true},
    {"not_paired", "Unplug and replug the cable, then tap Trust and enter your passcode.", false},
    {"device_locked", "Unlock your iPhone with your passcode.", false},
    {"devmode_disabled",
     "Go to Settings > Privacy & Security > Developer Mode and turn it on. Your iPhone will restart. Unlock it, tap "
     "Turn On, then connect again.",
     false},
    {"devmode_pending", "Restart your iPhone, then enter your passcode.", false},
    {"ddi_not_found", "Korvane downloads it the first time you connect an iPhone.", false},
    {"ddi_unreadable", "Import the developer disk image again in Settings, Device.", false},
    {"ddi_download_failed", "Check this computer's internet connection and free disk space, then try again.", false},
    {"ddi_download_rejected", "Try again in a few minutes. If it keeps happening, contact support.", false},
    {"ddi_mount_failed", "Restart your iPhone and reconnect it.", false},
    {"unsupported_ios", "Update your iPhone to a supported iOS version.", false},
    {"tunnel_failed", "Reconnect the cable. Try a different port or cable if it repeats.", true},
    {"invalid_coordinate", "Pick a point on the map.", false},
    {"session_closed", "Reconnect the device.", false},
    {"device_error", "Reconnect the cable and try again.", true},
}};

// Indexes by the active alternative: a TunnelFailed error has index 13 and reads the
// "tunnel_failed" row.
const KindInfo& info(const DeviceError& error) { return kind_table[error.value.index()]; }

// The text of a lower-level error that a device-protocol error wraps.
std::string source_text(const phonewire::ErrorSource& source) {
  // Each of the three lower-level sources gives its own text: the system message of an error code,
  // the property-list error's description, or the library error's message.
  return std::visit(base::Overloaded{
                        [](const std::error_code& io) { return io.message(); },
                        [](const plist::Error& e) { return e.describe(); },
                        [](const phonewire::LibraryError& e) { return e.message; },
                    },
                    source);
}

}  // namespace

std::string_view DeviceError::code() const { return info(*this).code; }
std::string_view DeviceError::hint() const { return info(*this).hint; }
bool DeviceError::transient() const { return info(*this).transient; }

std::string describe_device_error(const DeviceError& error) {
  return std::visit(
      base::Overloaded{
          [](const MuxdUnavailable&) -> std::string { return "The Apple device service isn't running."; },
          [](const NoDevice&) -> std::string { return "No iPhone is connected."; },
          [](const DeviceGone&) -> std::string { return "That iPhone is no longer connected."; },
          [](const NotPaired&) -> std::string { return "This iPhone hasn't been trusted on this computer."; },
          [](const DeviceLocked&) -> std::string { return "Your iPhone is locked."; },
          [](const DeveloperModeDisabled&) -> std::string { return "Your iPhone doesn't have Developer Mode enabled."; },
          [](const DeveloperModePending&) -> std::string { return "Developer Mode is waiting for a restart."; },
          [](const DdiNotFound&) -> std::string { return "No developer disk image was found on this computer."; },
          [](const DdiUnreadable& e) {
            return fmt::format("The developer disk image at {} couldn't be read: {}", e.path, e.reason);
          },
          [](const DdiDownloadFailed&) -> std::string { return "The developer disk image couldn't be downloaded."; },
          [](const DdiDownloadRejected&) -> std::string { return "The developer disk image download didn't verify."; },
          [](const DdiMountFailed& e) {
            return fmt::format("The developer disk image for iOS {} couldn't be mounted.", e.ios_version);
          },
          [](const UnsupportedIos& e) {
            return fmt::format("iOS {} is below the iOS {} this app needs.", e.found, e.minimum);
          },
          [](const TunnelFailed&) -> std::string { return "The connection to your iPhone dropped."; },
          [](const InvalidCoordinate& e) { return "That coordinate is out of range: " + e.error.text(); },
          [](const SessionClosed&) -> std::string { return "The device session stopped."; },
          [](const Device& e) { return phonewire::format_phonewire_error(e.error); },
      },
      error.value);
}

// Kind and hint view kind_table's constant strings, so the record stays valid after `error` is
// gone; only the message is a new string.
ErrorReason error_reason(const DeviceError& error) {
  const auto& kind = info(error);
  return ErrorReason{kind.code, describe_device_error(error), kind.hint, kind.transient};
}

std::string device_error_chain(const DeviceError& error) {
  std::string chain = describe_device_error(error);
  // With `transparent` the wrapped error's own text is skipped, because describe_device_error
  // already used it as Device's sentence. The lower-level source, when the protocol error has one,
  // is appended in either case.
  auto append_wire_cause = [&](const PhonewireError& wire, bool transparent) {
    if (!transparent) chain += ": " + phonewire::format_phonewire_error(wire);
    if (auto source = phonewire::phonewire_error_source(wire)) chain += ": " + source_text(*source);
  };
  // Only kinds that carry an underlying error extend the chain; the rest keep the bare sentence. A
  // TunnelFailed over a socket failure reads "The connection to your iPhone dropped.: <protocol
  // text>: <system message>".
  std::visit(base::Overloaded{
                 [&](const MuxdUnavailable& e) { append_wire_cause(e.error, false); },
                 [&](const TunnelFailed& e) { append_wire_cause(e.error, false); },
                 [&](const DdiMountFailed& e) { append_wire_cause(e.source, false); },
                 [&](const InvalidCoordinate& e) { chain += ": " + e.error.text(); },
                 [&](const Device& e) { append_wire_cause(e.error, true); },
                 [](const auto&) {},
             },
             error.value);
  return chain;
}

DeviceError device_error_from(PhonewireError error, observe::Observe observe) {
  static constexpr std::string_view missing_pair_record = "missing PairRecordData in pair record response";
  // The detail is recorded before the switch because the error may be moved into Device below; it
  // is recorded whatever kind results.
  observe.detail(error);
  using K = PhonewireError::Kind;
  switch (error.kind()) {
    case K::UnexpectedResponse:
      // Only this exact text becomes NotPaired; any other unexpected response falls through and is
      // wrapped as Device.
      if (const std::string* text = error.text(); text != nullptr && *text == missing_pair_record) return {NotPaired{}};
      break;
    case K::InvalidHostID:
    case K::UserDeniedPairing: return {NotPaired{}};
    case K::DeviceNotFound: return {NoDevice{}};
    case K::DeviceLocked:
    case K::PasswordProtected: return {DeviceLocked{}};
    case K::DeveloperModeNotEnabled: return {DeveloperModeDisabled{}};
    case K::PairingDialogResponsePending: return {DeveloperModePending{}};
    // Every other kind keeps the full protocol error inside Device, whose sentence is the
    // library's own formatting.
    default: break;
  }
  return {Device{std::move(error)}};
}

std::expected<Coordinate, DeviceError> checked_coordinate(double latitude, double longitude) {
  auto checked = check_coordinate(latitude, longitude);
  // The coordinate error is kept inside InvalidCoordinate, so its text reaches the user sentence
  // and the chain.
  if (!checked) return std::unexpected(DeviceError{InvalidCoordinate{checked.error()}});
  return *checked;
}

}  // namespace korvane::core::device
