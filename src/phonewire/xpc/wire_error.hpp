#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace phonewire::xpc {

// How RemoteXPC and its HTTP/2 framing fail. Each kind corresponds one-to-one to a case of the
// device-protocol error type, and `message()` renders that case's display text.
struct WireError {
  enum class Kind {
    socket,                  // I/O error of the byte stream (`io`)
    not_enough_bytes,        // `expected`, `received`
    unexpected_response,     // `text`
    size_mismatch,           // a message's body has not fully arrived
    unknown_frame,           // `value`: the frame type
    unknown_http_setting,    // `value`: the setting identifier
    http_stream_reset,
    http_go_away,            // `text`: the peer's debug text
    unknown_xpc_type,        // `value`: the type tag
    malformed_xpc,           // wrong message magic, or nesting beyond the decoder's limit
    invalid_xpc_magic,
    unexpected_xpc_version,
    invalid_cstring,
  };

  Kind kind;
  std::error_code io{};
  std::uint64_t value = 0;
  std::uint64_t received = 0;
  std::string text{};

  static WireError socket(std::error_code ec) { return {Kind::socket, ec}; }
  static WireError end_of_data();
  static WireError not_enough_bytes(std::uint64_t expected, std::uint64_t got) {
    return {Kind::not_enough_bytes, {}, expected, got};
  }
  static WireError unexpected_response(std::string why) { return {Kind::unexpected_response, {}, 0, 0, std::move(why)}; }
  static WireError of(Kind kind, std::uint64_t value = 0) { return {kind, {}, value}; }

  // The display text of the matching device-protocol error.
  std::string message() const;
};

}  // namespace phonewire::xpc
