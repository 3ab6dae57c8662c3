#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "core/coordinate.hpp"
#include "core/route/route_follower.hpp"

namespace korvane::core::session {

// How the session sees the route follower: it builds one from a route input, advances it by the
// time that passed and reads what it publishes about the route. `route_followers()` adapts the
// router's follower to it; tests use a scripted one.

using route::EndBehaviour;
using route::RouteFix;
using route::RouteInput;
using route::TravelMode;

class RouteFollower {
 public:
  virtual ~RouteFollower() = default;
  // Moves the follower by `elapsed` (zero for the first fix) and returns the new position.
  virtual std::optional<RouteFix> advance(base::Duration elapsed) = 0;
  virtual double estimate_remaining_secs() const = 0;
  virtual std::span<const Coordinate> points() const = 0;
  // Total time the follower has been advanced by.
  virtual base::Duration elapsed() const = 0;
  virtual TravelMode mode() const = 0;
  virtual EndBehaviour completion() const = 0;
  virtual bool finished() const = 0;
};

using FollowerFactory = std::function<std::unique_ptr<RouteFollower>(RouteInput input)>;

// Followers that play routes as the router's follower does.
FollowerFactory route_followers();

}  // namespace korvane::core::session
