#pragma once

#include <system_error>

namespace phonewire {

// The byte stream's own failures, carried by the `Socket` error.
enum class StreamError {
  // The stream or the data ended before a value was whole ("failed to fill whole buffer");
  // equivalent to std::errc::connection_aborted.
  unexpected_eof = 1,
  // A write took no bytes ("failed to write whole buffer"); equivalent to std::errc::broken_pipe.
  write_zero,
};

const std::error_category& stream_category();
std::error_code make_error_code(StreamError error);

}  // namespace phonewire

template <>
struct std::is_error_code_enum<phonewire::StreamError> : std::true_type {};
