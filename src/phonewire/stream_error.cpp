/*
 * Defines the error category for StreamError codes. It gives each code its message and maps it
 * onto a standard errc condition, so callers can compare against std::errc.
 */
#include "phonewire/stream_error.hpp"

#include <string>

namespace phonewire {
namespace {

class StreamCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "phonewire.stream"; }

  std::string message(int code) const override {
    switch (static_cast<StreamError>(code)) {
      case StreamError::unexpected_eof: return "failed to fill whole buffer";
      case StreamError::write_zero: return "failed to write whole buffer";
    }
    // Codes outside the enum, such as 0, get a generic message.
    return "unknown stream error";
  }

  std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<StreamError>(code)) {
      case StreamError::unexpected_eof: return std::errc::connection_aborted;
      case StreamError::write_zero: return std::errc::broken_pipe;
    }
    // Unknown codes stay in this category instead of mapping to a standard condition.
    return {code, *this};
  }
};

}  // namespace

const std::error_category& stream_category() {
  // One function-local static, so every StreamError code refers to the same category object.
  static const StreamCategory category;
  return category;
}

std::error_code make_error_code(StreamError error) { return {static_cast<int>(error), stream_category()}; }

}  // namespace phonewire
