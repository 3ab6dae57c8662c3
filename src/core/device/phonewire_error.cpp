/*
 * Turns a device-protocol error into three texts: the user text, a diagnostic form led by the case
 * name, and the lower-level cause when there is one. All three take their wording from case_text,
 * which gives each kind a name and a display text.
 */
#include "core/device/phonewire_error.hpp"

#include <fmt/format.h>

namespace korvane::core::device {

namespace {

struct CaseText {
  const char* name;
  const char* display;
};

// The return after the switch covers a kind value outside the listed enumerators, giving Unknown
// texts instead of running off the end of the function.
CaseText case_text(PhonewireError::Kind kind) {
  using K = PhonewireError::Kind;
  switch (kind) {
    case K::socket: return {"Socket", "device socket io failed"};
    case K::timeout: return {"Timeout", "Operation Timeout"};
    case K::unexpected_response: return {"UnexpectedResponse", "unexpected response from device: "};
    case K::invalid_host_id: return {"InvalidHostID", "device does not have pairing file"};
    case K::no_established_connection: return {"NoEstablishedConnection", "no established connection"};
    case K::service_not_found: return {"ServiceNotFound", "service not found"};
    case K::device_not_found: return {"DeviceNotFound", "device not found"};
    case K::device_locked: return {"DeviceLocked", "device locked"};
    case K::developer_mode_not_enabled: return {"DeveloperModeNotEnabled", "Developer mode is not enabled"};
    case K::pairing_dialog_response_pending: return {"PairingDialogResponsePending", "pairing trust dialog pending"};
    case K::user_denied_pairing: return {"UserDeniedPairing", "user denied pairing trust"};
    case K::password_protected: return {"PasswordProtected", "device is locked"};
    case K::heartbeat_sleepy_time: return {"Heartbeat(SleepyTime)", "device went to sleep"};
    case K::heartbeat_timeout: return {"Heartbeat(Timeout)", "heartbeat timeout"};
  }
  return {"Unknown", "unknown device error"};
}

}  // namespace

std::string format_phonewire_error(const PhonewireError& error) {
  const auto text = case_text(error.kind);
  // Only unexpected_response adds its carried text to the display prefix. For example, text "bad
  // key" gives "unexpected response from device: bad key".
  if (error.kind == PhonewireError::Kind::unexpected_response) return text.display + error.text;
  return text.display;
}

std::string phonewire_debug_text(const PhonewireError& error) {
  const auto text = case_text(error.kind);
  // Socket shows its I/O text bare and unexpected_response shows its text in quotes, e.g.
  // UnexpectedResponse("bad key"). Every other kind is just its name.
  switch (error.kind) {
    case PhonewireError::Kind::socket: return fmt::format("{}({})", text.name, error.text);
    case PhonewireError::Kind::unexpected_response: return fmt::format("{}(\"{}\")", text.name, error.text);
    default: return text.name;
  }
}

// Only socket wraps a lower-level error, so only socket yields a cause.
std::optional<std::string> phonewire_error_source(const PhonewireError& error) {
  if (error.kind == PhonewireError::Kind::socket) return error.text;
  return std::nullopt;
}

}  // namespace korvane::core::device
