#pragma once

#include <system_error>

#include "phonewire/error.hpp"

namespace phonewire::services::dvt {

// The I/O failures the instruments layer reports itself, as error codes carried by the
// `Socket` error.
enum class IoError {
  // A value or header ended before its announced size ("failed to fill whole buffer").
  truncated = 1,
  // The connection's reader has ended ("remote server connection closed"); compares equal to
  // std::errc::broken_pipe.
  connection_closed,
};

const std::error_category& io_category();
std::error_code make_error_code(IoError error);

inline PhonewireError truncated_error() { return PhonewireError::socket(make_error_code(IoError::truncated)); }
inline PhonewireError connection_closed_error() {
  return PhonewireError::socket(make_error_code(IoError::connection_closed));
}

}  // namespace phonewire::services::dvt

template <>
struct std::is_error_code_enum<phonewire::services::dvt::IoError> : std::true_type {};
