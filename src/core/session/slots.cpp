/*
 * Implements the moves between the live and parked slots and the status snapshots the session
 * publishes from them; a slot with a follower is a route, one without is a quick location.
 */
#include "core/session/slots.hpp"

#include <chrono>

namespace korvane::core::session {

RouteStatus route_status(const LiveSource& route) {
  const RouteFollower& follower = *route.follower;
  return RouteStatus{
      .fix = route.fix,
      .elapsed_secs = std::chrono::duration<double>(follower.elapsed()).count(),
      .mode = follower.mode(),
      .completion = follower.completion(),
      .length_m = route.length_m,
      .remaining_secs = follower.estimate_remaining_secs(),
      .finished = follower.finished(),
  };
}

void RouteSlots::set_quick(Coordinate coordinate) {
  // A live quick location is simply overwritten; only a route is kept, and it replaces whatever
  // was parked.
  if (live_ && live_->follower) parked_ = std::move(live_);
  live_ = LiveSource{nullptr, RouteFix{.coordinate = coordinate}, 0};
}

std::optional<RouteFix> RouteSlots::begin_route(RouteInput input) {
  auto follower = make_follower_(std::move(input));
  // Returning here leaves both slots untouched, so a route input that yields no follower or no
  // first fix does not disturb what is playing.
  if (!follower) return std::nullopt;
  auto first = follower->advance(base::Duration::zero());
  if (!first) return std::nullopt;
  parked_.reset();
  const double length_m = route_length_m(follower->points());
  live_ = LiveSource{std::move(follower), *first, length_m};
  return first;
}

void RouteSlots::end_route() {
  live_.reset();
  parked_.reset();
}

bool RouteSlots::park_route() {
  if (!live_ || !live_->follower) return false;
  // Moving out of an optional leaves it engaged with a moved-from value, hence the explicit reset.
  parked_ = std::move(live_);
  live_.reset();
  return true;
}

std::optional<RouteFix> RouteSlots::unpark_route() {
  if (!parked_) return std::nullopt;
  live_ = std::move(parked_);
  parked_.reset();
  return live_->fix;
}

bool RouteSlots::live_route_running() const { return live_ && live_->follower && !live_->follower->finished(); }

LiveState RouteSlots::live_status() const {
  if (!live_) return live::Idle{};
  if (!live_->follower) return live::Quick{live_->fix.coordinate};
  return live::Route{route_status(*live_)};
}

std::optional<RouteStatus> RouteSlots::parked_status() const {
  if (!parked_ || !parked_->follower) return std::nullopt;
  return route_status(*parked_);
}

}  // namespace korvane::core::session
