/*
 * Builds WireError values and their display text. end_of_data reports a truncated input as a
 * socket error carrying StreamError::unexpected_eof, and message() picks the text for each kind
 * from the fields that kind fills in.
 */
#include "phonewire/xpc/wire_error.hpp"

#include <fmt/format.h>

#include "phonewire/stream_error.hpp"

namespace phonewire::xpc {

// A short read is stored as the socket kind, so its message() is the generic I/O text, with the
// reason in io.
WireError WireError::end_of_data() { return socket(make_error_code(StreamError::unexpected_eof)); }

std::string WireError::message() const {
  switch (kind) {
    case Kind::socket: return "device socket io failed";
    case Kind::not_enough_bytes: return fmt::format("not enough bytes, expected {}, got {}", value, received);
    case Kind::unexpected_response: return fmt::format("unexpected response from device: {}", text);
    case Kind::size_mismatch: return "proclaimed packet size does not match actual size";
    case Kind::unknown_frame: return fmt::format("unknown http frame type: {}", value);
    case Kind::unknown_http_setting: return fmt::format("unknown http setting type: {}", value);
    case Kind::http_stream_reset: return "stream reset";
    case Kind::http_go_away: return fmt::format("go away packet received: {}", text);
    case Kind::unknown_xpc_type: return fmt::format("unknown XPC type: {}", value);
    case Kind::malformed_xpc: return "malformed XPC message";
    case Kind::invalid_xpc_magic: return "invalid XPC magic";
    case Kind::unexpected_xpc_version: return "unexpected XPC version";
    case Kind::invalid_cstring: return "invalid C string";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "device socket io failed";
}

}  // namespace phonewire::xpc
