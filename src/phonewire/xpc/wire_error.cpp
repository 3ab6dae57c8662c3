#include "phonewire/xpc/wire_error.hpp"

#include <fmt/format.h>

namespace phonewire::xpc {
namespace {

// Unexpected end of data inside a value: the kind an I/O read reports when a buffer cannot be
// filled whole.
class EndOfDataCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "phonewire.xpc.eof"; }
  std::string message(int) const override { return "failed to fill whole buffer"; }
};

}  // namespace

WireError WireError::end_of_data() {
  static const EndOfDataCategory category;
  return socket(std::error_code(1, category));
}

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
  return "device socket io failed";
}

}  // namespace phonewire::xpc
