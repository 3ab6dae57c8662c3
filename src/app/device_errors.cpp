/*
 * Turns a core failure into the application's failure record, copying its reason's kind, message,
 * hint and transient flag.
 */
#include "app/device_errors.hpp"

namespace korvane::app {

AppError error_reason(const core::device::DeviceError& error) { return app_error(core::device::error_reason(error)); }

AppError app_error(const core::device::ErrorReason& reason) {
  return AppError{reason.kind, reason.message, reason.hint, reason.transient};
}

}  // namespace korvane::app
