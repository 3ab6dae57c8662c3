#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "core/session/state.hpp"

namespace korvane::app {

// What one session's forwarder remembers of the states it has seen, to count usage transitions.
struct SessionTracker {
  std::optional<base::MonoTime> connected_since;  // set at the session's first ready link
  bool was_ready = false;
  bool was_fault = false;
  bool was_quick = false;
  bool was_suspended = false;
  bool route_active = false;
  double accounted_route_secs = 0;
  bool last_finished = false;
};

// Adds `amount` to a usage metric.
using CountMetric = std::function<void(std::string_view metric, std::uint64_t amount)>;

// Counts what changed between the tracker's memory and `state` ("reconnects", "errors",
// "quick_activations", "route_active_seconds", "route_completions", "suspends") and updates the
// tracker. `now` starts the connected clock at the first ready link.
void track_session_analytics(SessionTracker& tracker, const core::session::SessionState& state, base::MonoTime now,
                             const CountMetric& count);

}  // namespace korvane::app
