#pragma once

#include <system_error>

#include "phonewire/error.hpp"
#include "phonewire/stream_error.hpp"

namespace phonewire::services::dvt {

// The I/O failure the instruments layer reports itself, as error codes carried by the
// `Socket` error.
enum class IoError {
  // The connection's reader has ended ("remote server connection closed"); compares equal to
  // std::errc::broken_pipe.
  connection_closed = 2,
};

const std::error_category& io_category();
std::error_code make_error_code(IoError error);

// A value or header ended before its announced size.
inline PhonewireError truncated_error() { return PhonewireError::socket(make_error_code(StreamError::unexpected_eof)); }
inline PhonewireError connection_closed_error() {
  return PhonewireError::socket(make_error_code(IoError::connection_closed));
}

}  // namespace phonewire::services::dvt

template <>
struct std::is_error_code_enum<phonewire::services::dvt::IoError> : std::true_type {};
