#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/application.hpp"
#include "base/async/task.hpp"
#include "core/session/handle.hpp"

namespace korvane::app {

inline constexpr std::string_view session_state_event = "session://state";

// Sends one envelope to the page as "session://state"; a failed emit is dropped.
void emit_session_state(Application& app, const core::session::SessionEnvelope& envelope);

// Starts the task that carries one session's state to the page: the current state at once,
// then every change (changes faster than it runs collapse into the newest), each as an attached
// envelope. On the way it counts usage transitions and remembers the phone as known at its
// first ready link. When the session task ends it records the connected time and sends one
// detached envelope. Cancelled through the returned handle, it sends nothing more; whoever
// cancels it then speaks for the session.
base::TaskHandle forward_session_state(AppHandle app, std::uint64_t epoch, std::string udid,
                                       core::session::SessionHandle handle);

}  // namespace korvane::app
