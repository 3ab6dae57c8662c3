#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/error.hpp"
#include "core/device/device_error.hpp"
#include "core/observe/observe.hpp"

namespace korvane::app {

// What the session and device commands hand the failure reporter. The phase word is "closed"
// (a missing session, or one whose task ended), "command" or "connect".
namespace phase {
inline constexpr std::string_view closed = "closed";
inline constexpr std::string_view command = "command";
inline constexpr std::string_view connect = "connect";
}  // namespace phase

// A device error met by a command, with the steps the attempt reached.
struct DeviceFailureReport {
  core::device::DeviceError error;
  std::optional<std::string> udid;
  std::string_view phase;
  std::optional<core::observe::ObserveStep> step;
  std::optional<std::string_view> command;
  core::observe::ObserveRecord record;
};

// A failure the command made itself ("no_device_selected", "connect_timeout", ...).
struct CommandFailureReport {
  std::optional<std::string> udid;
  std::string_view phase;
  std::optional<core::observe::ObserveStep> step;
  std::optional<std::string_view> command;
  AppError error;
};

// A phone that could not be opened, for the command `command` ("session_open", "reset").
struct ConnectFailureReport {
  std::string udid;
  std::string_view command;
  core::device::DeviceError error;
};

}  // namespace korvane::app
