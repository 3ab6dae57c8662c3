#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "core/coordinate.hpp"

namespace korvane::core::session {

// How the session sees the route follower: it builds one from a route input, advances it by the
// time that passed and reads what it publishes about the route. The router's follower is adapted
// to this interface where the application wires the session up; tests use a scripted one.

enum class TravelMode : std::uint8_t { walking, cycling, driving };
enum class EndBehaviour : std::uint8_t { stay_at_end, reset_location, ping_pong, loop };

struct RouteFix {
  Coordinate coordinate{};
  double speed_mps = 0;
  double bearing_deg = 0;
  double progress = 0;
  double distance_travelled_m = 0;

  bool operator==(const RouteFix&) const = default;
};

// What a start_route request carries: everything the follower is built from.
struct RouteInput {
  std::vector<Coordinate> points;
  double speed_mps = 0;
  TravelMode mode = TravelMode::walking;
  EndBehaviour completion = EndBehaviour::stay_at_end;
  bool realism = false;
  std::uint64_t seed = 0;
};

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

}  // namespace korvane::core::session
