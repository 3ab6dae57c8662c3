#pragma once

#include "app/error.hpp"
#include "core/device/device_error.hpp"

namespace korvane::app {

// The record a command answers with for a failure of the simulation core.
AppError error_reason(const core::device::DeviceError& error);

}  // namespace korvane::app
