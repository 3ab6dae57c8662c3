#pragma once

#include <memory>
#include <optional>

#include "core/session/route_source.hpp"
#include "core/session/state.hpp"

namespace korvane::core::session {

// What a slot holds: a route (a follower, its last fix and its length, measured once) or,
// without a follower, a quick location (only the fix's coordinate counts).
struct LiveSource {
  std::unique_ptr<RouteFollower> follower;
  RouteFix fix;
  double length_m = 0;
};

// The session's two route slots: `live`, the source the phone shows, and `parked`, a suspended
// route. The operations change the slots only, never the phone or the published state.
class RouteSlots {
 public:
  explicit RouteSlots(FollowerFactory make_follower) : make_follower_(std::move(make_follower)) {}

  // A quick location goes live; a live route moves to `parked` (replacing a parked one).
  void set_quick(Coordinate coordinate);
  // Builds a follower and takes its first fix with a zero step. With no fix both slots stay as
  // they were; otherwise the parked route is dropped and the new route goes live.
  std::optional<RouteFix> begin_route(RouteInput input);
  void end_route();
  // Moves a live route to `parked`; a quick location stays live and nothing happens.
  bool park_route();
  // Brings the parked route back live and returns its fix; none when nothing was parked.
  std::optional<RouteFix> unpark_route();

  const std::optional<LiveSource>& live() const { return live_; }
  std::optional<LiveSource>& live() { return live_; }
  bool live_route_running() const;

  LiveState live_status() const;
  std::optional<RouteStatus> parked_status() const;

 private:
  FollowerFactory make_follower_;
  std::optional<LiveSource> live_;
  std::optional<LiveSource> parked_;
};

// What is published about a slot's route; the slot must hold a follower.
RouteStatus route_status(const LiveSource& route);

}  // namespace korvane::core::session
