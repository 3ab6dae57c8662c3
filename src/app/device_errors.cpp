#include "app/device_errors.hpp"

namespace korvane::app {

AppError error_reason(const core::device::DeviceError& error) {
  auto reason = core::device::error_reason(error);
  return AppError{reason.kind, std::move(reason.message), reason.hint, reason.transient};
}

}  // namespace korvane::app
