/*
 * Backs IoError with an error category named "dvt", so its values become std::error_code with
 * readable messages and connection_closed compares equal to std::errc::broken_pipe.
 */
#include "phonewire/services/dvt/io_error.hpp"

#include <string>

namespace phonewire::services::dvt {
namespace {

class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "dvt"; }

  std::string message(int code) const override {
    switch (static_cast<IoError>(code)) {
      case IoError::connection_closed:
        return "remote server connection closed";
    }
    return "unknown instruments I/O error";
  }

  std::error_condition default_error_condition(int code) const noexcept override {
    switch (static_cast<IoError>(code)) {
      case IoError::connection_closed:
        return std::errc::broken_pipe;
    }
    // Codes not listed keep this category and match no generic condition.
    return {code, *this};
  }
};

}  // namespace

const std::error_category& io_category() {
  // A function-local static gives one category object, so codes compare equal by category
  // identity.
  static const IoCategory category;
  return category;
}

std::error_code make_error_code(IoError error) { return {static_cast<int>(error), io_category()}; }

}  // namespace phonewire::services::dvt
