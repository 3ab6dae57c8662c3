#pragma once

#include <optional>
#include <string>

namespace korvane::core::device {

// TEMPORARY STAND-IN for the device-protocol error of the phonewire library, which is being
// written alongside this code. It models only the cases the core maps or builds itself; when
// the real `phonewire::PhonewireError` lands, replace this header with an alias to it and the
// three functions below with its display text, debug text and cause.
struct PhonewireError {
  enum class Kind {
    socket,                           // "device socket io failed", cause: the I/O error text
    timeout,                          // "Operation Timeout"
    unexpected_response,              // "unexpected response from device: {text}"
    invalid_host_id,                  // "device does not have pairing file"
    no_established_connection,        // "no established connection"
    service_not_found,                // "service not found"
    device_not_found,                 // "device not found"
    device_locked,                    // "device locked"
    developer_mode_not_enabled,       // "Developer mode is not enabled"
    pairing_dialog_response_pending,  // "pairing trust dialog pending"
    user_denied_pairing,              // "user denied pairing trust"
    password_protected,               // "device is locked"
    heartbeat_sleepy_time,            // "device went to sleep"
    heartbeat_timeout,                // "heartbeat timeout"
  };

  Kind kind;
  // The I/O error text of `socket`, the carried text of `unexpected_response`; empty otherwise.
  std::string text;

  static PhonewireError socket(std::string io_error) { return {Kind::socket, std::move(io_error)}; }
  static PhonewireError unexpected(std::string what) { return {Kind::unexpected_response, std::move(what)}; }
};

// The user text.
std::string format_phonewire_error(const PhonewireError& error);
// The diagnostic text: the case's name, then its carried values in parentheses.
std::string phonewire_debug_text(const PhonewireError& error);
// The text of the wrapped lower-level error, when the case wraps one.
std::optional<std::string> phonewire_error_source(const PhonewireError& error);

}  // namespace korvane::core::device
