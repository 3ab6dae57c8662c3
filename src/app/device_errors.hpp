#pragma once

#include "app/error.hpp"
#include "core/device/device_error.hpp"

namespace korvane::app {

// The record a command answers with for a failure of the simulation core.
AppError error_reason(const core::device::DeviceError& error);
// The same record, from the reason a session published with its link.
AppError app_error(const core::device::ErrorReason& reason);

}  // namespace korvane::app
