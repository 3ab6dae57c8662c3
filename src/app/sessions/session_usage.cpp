/*
 * Turns successive session states into usage counts by comparing each one with flags kept in a
 * SessionTracker. Each counter fires on a transition, so repeated identical states add nothing.
 * Route time is counted in whole seconds as elapsed time grows.
 */
#include "app/sessions/session_usage.hpp"

#include <cmath>
#include <limits>
#include <variant>

namespace korvane::app {
namespace {

namespace link = core::session::link;
namespace live = core::session::live;

// Whole route seconds not counted yet; a route that began again starts its accounting over.
void track_route(SessionTracker& tracker, const core::session::RouteStatus& route, const CountMetric& count) {
  // A route seen after any non-route state starts its accounting from zero.
  if (!tracker.route_active) {
    tracker.route_active = true;
    tracker.last_finished = false;
    tracker.accounted_route_secs = 0;
  }
  const double elapsed = route.elapsed_secs;
  if (elapsed > tracker.accounted_route_secs) {
    // Example: with 2 seconds accounted, an elapsed time of 4.7 counts floor(2.7) = 2 and raises
    // the accounted mark to 4. The leftover 0.7 waits for a later state.
    const double whole = std::floor(elapsed - tracker.accounted_route_secs);
    if (whole >= 1) {
      // Converting a double beyond the uint64 range would be undefined, so huge values are clamped
      // to the maximum.
      constexpr double max_count = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
      count("route_active_seconds", whole >= max_count ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(whole));
      tracker.accounted_route_secs += whole;
    }
  } else if (elapsed < tracker.accounted_route_secs) {
    tracker.accounted_route_secs = elapsed;
  }
  // A completion is counted only on the change from unfinished to finished.
  if (route.finished && !tracker.last_finished) count("route_completions", 1);
  tracker.last_finished = route.finished;
}

}  // namespace

void track_session_analytics(SessionTracker& tracker, const core::session::SessionState& state, base::MonoTime now,
                             const CountMetric& count) {
  const bool ready = std::holds_alternative<link::Ready>(state.link);
  // The first ready link starts the connected clock; each later rise into ready counts as a
  // reconnect instead.
  if (ready && !tracker.was_ready) {
    if (tracker.connected_since) {
      count("reconnects", 1);
    } else {
      tracker.connected_since = now;
    }
  }
  tracker.was_ready = ready;

  const bool fault = std::holds_alternative<link::Fault>(state.link);
  if (fault && !tracker.was_fault) count("errors", 1);
  tracker.was_fault = fault;

  const bool quick = std::holds_alternative<live::Quick>(state.live);
  if (quick && !tracker.was_quick) count("quick_activations", 1);
  tracker.was_quick = quick;

  if (const auto* route = std::get_if<live::Route>(&state.live)) {
    track_route(tracker, route->status, count);
  } else {
    tracker.route_active = false;
    tracker.last_finished = false;
    tracker.accounted_route_secs = 0;
  }

  const bool suspended = state.suspended.has_value();
  if (suspended && !tracker.was_suspended) count("suspends", 1);
  tracker.was_suspended = suspended;
}

}  // namespace korvane::app
