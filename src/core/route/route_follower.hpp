#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/coordinate.hpp"
#include "core/route/route_input.hpp"

namespace korvane::core::route {

// One played position.
struct RouteFix {
  Coordinate coordinate;
  double speed_mps = 0;             // 0 on the tick that finishes the route
  double bearing_deg = 0;           // [0, 360), clockwise from north, direction of travel
  double progress = 0;              // position / route length; 1 for a route of length 0
  double distance_travelled_m = 0;  // metres into the current pass

  bool operator==(const RouteFix&) const = default;
};

// Plays a route back as moving positions, tick by tick. The same input and tick durations
// always give the same fixes.
class RouteFollower {
 public:
  explicit RouteFollower(RouteInput input);

  // The next fix after `seconds` + `nanoseconds` more time; nothing once a route that stops
  // has finished.
  std::optional<RouteFix> advance(std::uint64_t seconds, std::uint32_t nanoseconds);

  // The speed the follower aims for `distance_m` into the route.
  double target_speed(double distance_m) const;

  // Estimated seconds to the end of the current pass; 0 when finished or at the end. Walks the
  // cells ahead only until the walk meets the one made from the start of the route, then adds
  // what that walk found for the rest.
  double estimate_remaining_secs() const;
  // The same estimate, walking every cell to the end (what the shortcut must agree with, to
  // rounding).
  double estimate_remaining_secs_stepwise() const;

  const RouteInput& input() const { return input_; }
  bool finished() const { return finished_; }
  std::uint64_t elapsed_seconds() const { return elapsed_seconds_; }
  std::uint32_t elapsed_nanoseconds() const { return elapsed_nanoseconds_; }
  double route_length_m() const { return length_m_; }
  double position_m() const { return position_m_; }
  double current_speed_mps() const { return speed_mps_; }
  bool reversed() const { return reversed_; }

 private:
  // The segment holding distance t: the last point at or before t, no later than the second-to-last.
  std::size_t segment_at(double t) const;

  // One cell of the remaining-time estimate, entered at `x` metres with `speed` m/s.
  struct EstimateStep {
    double x;        // where the cell ends
    double speed;    // the speed leaving it
    double seconds;  // time to cross it
  };
  EstimateStep estimate_step(double x, double speed) const;
  // Where the estimate's cell `index` starts.
  double cell_start(std::size_t index) const;
  double estimate_from(double x, double speed, bool use_tails) const;
  // The walk from the start of the route at the least speed, kept per cell start it reaches:
  // the speed it enters with and the seconds from there to the end.
  void walk_tails();

  RouteInput input_;
  std::vector<double> cumulative_m_;
  std::uint64_t elapsed_seconds_ = 0;
  std::uint32_t elapsed_nanoseconds_ = 0;
  double length_m_ = 0;
  double estimate_cell_m_ = 1;
  std::vector<double> tail_entry_speed_;
  std::vector<double> tail_secs_;  // NaN where the walk does not start a cell exactly there
  double position_m_ = 0;
  double speed_mps_ = 0;
  bool reversed_ = false;
  bool finished_ = false;
};

// A follower for a route, from its start.
RouteFollower follower_from_plan(RouteInput input);

// Smooth seeded noise in [-1, 1) at distance `x`, varying over cells of `cell` metres.
double smooth_noise(double x, double cell, std::uint64_t key_base);

// Noise in [0, 1) of a 64-bit key.
double unit_noise(std::uint64_t key);

}  // namespace korvane::core::route
