/*
 * Plays a polyline over time. The constructor sums segment lengths and pre-walks the
 * remaining-time estimate. advance() eases the speed toward target_speed(), moves the position and
 * turns it into a coordinate and bearing, and the estimates step through fixed-size cells ahead.
 * Seeded noise keyed by distance varies speed and jitters positions, so equal input and ticks give
 * equal fixes.
 */
#include "core/route/route_follower.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/roads/geo.hpp"

namespace korvane::core::route {
namespace {

struct ModeConstants {
  double speed_noise;   // share of the cruising speed
  double braking;       // m/s²: braking distance = speed² / this
  double turn_factor;   // speed share just before a right-angle turn
  double change_limit;  // m/s per second
  double jitter_m;      // position jitter amplitude
};

constexpr ModeConstants mode_constants[roads::travel_mode_count] = {
    {0.18, 1.8, 0.85, 0.9, 3.5},
    {0.13, 2.2, 0.55, 1.1, 3.0},
    {0.08, 4.4, 0.35, 2.2, 2.5},
};

constexpr double speed_noise_cell_m = 45;
constexpr double jitter_cell_m = 25;
constexpr double max_turn_share = 1.6;
constexpr double min_target_speed = 0.15;
constexpr double min_estimate_speed = 0.15;
constexpr double min_estimate_speed_pair = 0.3;
constexpr double min_jitter_m = 1e-9;
constexpr std::uint64_t east_jitter_key = 0xE451;
constexpr std::uint64_t north_jitter_key = 0x9137;
constexpr std::uint64_t noise_multiplier = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t noise_mixer = 0xBF58476D1CE4E5B9ull;
constexpr std::size_t max_estimate_cells = 4096;
constexpr std::uint32_t nanos_per_second = 1'000'000'000;

const ModeConstants& constants_of(TravelMode mode) { return mode_constants[roads::mode_index(mode)]; }

// NaN maps to 0 and out-of-range values saturate, so the cast never overflows; the caller
// reinterprets the result as an unsigned lattice index.
std::int64_t saturating_floor(double value) {
  if (std::isnan(value)) {
    return 0;
  }
  if (value >= 0x1p63) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (value < -0x1p63) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(std::floor(value));
}

// Smallest angle between two headings, in [0, 180]: from 350 to 10 the difference -340 wraps to
// 20.
double turn_between(double first_deg, double second_deg) {
  double turn = std::fmod(second_deg - first_deg, 360.0);
  if (turn < 0) {
    turn += 360.0;
  }
  return turn > 180.0 ? 360.0 - turn : turn;
}

}  // namespace

double unit_noise(std::uint64_t key) {
  std::uint64_t z = key * noise_multiplier;
  z ^= z >> 30;
  z *= noise_mixer;
  // z >> 11 keeps 53 bits and z >> 38 only 26, so r × 2^-53 lies in [0, 1).
  const std::uint64_t r = (z >> 11) ^ (z >> 38);
  return static_cast<double>(r) * 0x1p-53;
}

double smooth_noise(double x, double cell, std::uint64_t key_base) {
  // Lattice points i and i + 1 get values in [-1, 1), blended by the smoothstep of the fraction,
  // so the result is continuous in x. For x = 67.5 and cell = 45, q = 1.5, s = 0.5 and the result
  // is their midpoint.
  const double q = x / cell;
  const double whole = std::floor(q);
  const auto i = static_cast<std::uint64_t>(saturating_floor(q));
  const double f = q - whole;
  const double s = f * f * (3 - 2 * f);
  const double u = 2 * unit_noise(key_base ^ i) - 1;
  const double w = 2 * unit_noise(key_base ^ (i + 1)) - 1;
  return u + (w - u) * s;
}

RouteFollower::RouteFollower(RouteInput input) : input_(std::move(input)) {
  cumulative_m_.reserve(input_.points.size());
  double total = 0;
  for (std::size_t i = 0; i < input_.points.size(); ++i) {
    if (i > 0) {
      total += roads::haversine_m(input_.points[i - 1], input_.points[i]);
    }
    cumulative_m_.push_back(total);
  }
  length_m_ = total;
  // Cells cover half a second at cruising speed, between 1 and 25 m, and are widened so a route
  // needs at most 4096 of them: 200 km at 13.4 m/s gives 48.8 m instead of 6.7 m.
  estimate_cell_m_ = std::clamp(input_.speed_mps * 0.5, 1.0, 25.0);
  if (length_m_ / max_estimate_cells > estimate_cell_m_) {
    estimate_cell_m_ = length_m_ / max_estimate_cells;
  }
  // A polyline of fewer than two points cannot be played.
  finished_ = input_.points.size() < 2;
  if (!finished_ && length_m_ > 0) {
    walk_tails();
  }
}

RouteFollower follower_from_plan(RouteInput input) { return RouteFollower(std::move(input)); }

std::size_t RouteFollower::segment_at(double t) const {
  const auto after = std::upper_bound(cumulative_m_.begin(), cumulative_m_.end(), t);
  // Takes the last cumulative distance at or before t, capped so that segment + 1 exists: with
  // cumulative 0, 100, 250 and t = 250, index 2 becomes 1. Needs at least two points.
  const std::size_t index = after == cumulative_m_.begin() ? 0 : static_cast<std::size_t>(after - cumulative_m_.begin()) - 1;
  return std::min(index, cumulative_m_.size() - 2);
}

double RouteFollower::target_speed(double x) const {
  const double v = input_.speed_mps;
  if (!input_.realism) {
    return v;
  }
  const ModeConstants& mode = constants_of(input_.mode);
  double cruise = (smooth_noise(x, speed_noise_cell_m, input_.seed) * mode.speed_noise + 1) * v;
  if (input_.completion == EndBehaviour::stay_at_end || input_.completion == EndBehaviour::reset_location) {
    const double remaining = std::max(length_m_ - x, 0.0);
    // Inside the braking distance the cap falls to 0 at the end: driving at 13.4 m/s brakes over
    // about 40.8 m, and 10.2 m before the end the cap is 6.7 m/s.
    const double braking = v * v / mode.braking;
    if (braking > remaining) {
      cruise = std::min(cruise, v * std::sqrt(remaining / braking));
    }
  }
  double factor = 1;
  if (input_.points.size() >= 2) {
    const std::size_t segment = segment_at(x);
    // Only a segment followed by another has a turn ahead. The factor falls linearly over the
    // look-ahead to 1 - (1 - turn_factor) × share at the vertex, with share = turn/90 up to 1.6.
    // Driving into a 90° turn gives 0.35 at the vertex and 0.675 halfway there.
    if (segment + 2 < input_.points.size()) {
      const double d = cumulative_m_[segment + 1] - x;
      const double look_ahead = std::max(2.5 * v, 8.0);
      if (d >= 0 && d <= look_ahead) {
        const auto& p = input_.points;
        const double turn = turn_between(roads::initial_bearing_deg(p[segment], p[segment + 1]),
                                         roads::initial_bearing_deg(p[segment + 1], p[segment + 2]));
        const double share = std::min(turn / 90.0, max_turn_share);
        factor = 1 - (1 - mode.turn_factor) * share * (1 - d / look_ahead);
      }
    }
  }
  return std::max(cruise * factor, min_target_speed);
}

std::optional<RouteFix> RouteFollower::advance(std::uint64_t seconds, std::uint32_t nanoseconds) {
  if (finished_) {
    return std::nullopt;
  }
  // Nanoseconds carry into seconds, and the seconds saturate rather than wrap.
  const std::uint64_t total_nanos = std::uint64_t{elapsed_nanoseconds_} + nanoseconds;
  const std::uint64_t carry = total_nanos / nanos_per_second;
  elapsed_nanoseconds_ = static_cast<std::uint32_t>(total_nanos % nanos_per_second);
  if (__builtin_add_overflow(elapsed_seconds_, seconds, &elapsed_seconds_) ||
      __builtin_add_overflow(elapsed_seconds_, carry, &elapsed_seconds_)) {
    elapsed_seconds_ = std::numeric_limits<std::uint64_t>::max();
  }
  const double dt = static_cast<double>(seconds) + nanoseconds / 1e9;

  const ModeConstants& mode = constants_of(input_.mode);
  const double target = target_speed(position_m_);
  const double limit = mode.change_limit * dt;
  const double old_speed = speed_mps_;
  // Speed moves toward the target by at most change_limit × dt, and position grows by the mean of
  // old and new speed: driving from rest, 1 s reaches 2.2 m/s and covers 1.1 m.
  const double new_speed = std::abs(target - old_speed) > limit ? old_speed + std::copysign(limit, target - old_speed)
                                                                 : target;
  position_m_ += dt * (old_speed + new_speed) / 2;
  speed_mps_ = new_speed;

  if (position_m_ >= length_m_) {
    switch (input_.completion) {
      case EndBehaviour::stay_at_end:
      case EndBehaviour::reset_location:
        position_m_ = length_m_;
        finished_ = true;
        speed_mps_ = 0;
        break;
      case EndBehaviour::ping_pong:
      case EndBehaviour::loop: {
        // A tick may cover several passes: keep the remainder, and for ping-pong the
        // direction of the pass it lands in.
        double passes = 1;
        if (length_m_ > 0) {
          passes = std::floor(position_m_ / length_m_);
          position_m_ = std::fmod(position_m_, length_m_);
        } else {
          position_m_ = 0;
        }
        // Only an odd count of pass ends flips the direction: length 100 and position 250 give 2
        // passes, position 50, and the direction is kept.
        if (input_.completion == EndBehaviour::ping_pong && std::fmod(passes, 2.0) == 1.0) {
          reversed_ = !reversed_;
        }
        break;
      }
    }
  }

  const double p = std::clamp(position_m_, 0.0, length_m_);
  const double t = reversed_ ? length_m_ - p : p;
  const std::size_t segment = segment_at(t);
  const Coordinate& start = input_.points[segment];
  const Coordinate& end = input_.points[segment + 1];
  const double segment_length = cumulative_m_[segment + 1] - cumulative_m_[segment];
  const double fraction = std::clamp((t - cumulative_m_[segment]) / std::max(segment_length, 0x1p-52), 0.0, 1.0);
  Coordinate point = roads::intermediate_point(start, end, fraction);

  // Adding 360 keeps a negative bearing positive for fmod; reverse travel adds 180, so 350 becomes
  // 170.
  double bearing = roads::initial_bearing_deg(start, end) + 360.0;
  if (reversed_) {
    bearing = std::fmod(bearing, 360.0) + 180.0;
  }
  bearing = std::fmod(bearing, 360.0);

  if (input_.realism) {
    // The offsets are keyed by distance p, so a given place always jitters the same way. atan2(e,
    // n) gives their bearing clockwise from north. Tiny offsets are skipped because their
    // direction is undefined.
    const double e = smooth_noise(p, jitter_cell_m, input_.seed ^ east_jitter_key) * mode.jitter_m;
    const double n = smooth_noise(p, jitter_cell_m, input_.seed ^ north_jitter_key) * mode.jitter_m;
    const double d = std::sqrt(e * e + n * n);
    if (d >= min_jitter_m) {
      double direction = std::fmod(std::atan2(e, n) / roads::radians_per_degree, 360.0);
      if (direction < 0) {
        direction += 360.0;
      }
      point = roads::destination_point(point, direction, d);
    }
  }

  return RouteFix{
      .coordinate = point,
      .speed_mps = speed_mps_,
      .bearing_deg = bearing,
      .progress = length_m_ > 0 ? p / length_m_ : 1.0,
      .distance_travelled_m = p,
  };
}

RouteFollower::EstimateStep RouteFollower::estimate_step(double x, double v) const {
  const double a = constants_of(input_.mode).change_limit;
  const double cell = estimate_cell_m_;
  const double k = std::floor(x / cell);
  double step_end = std::min((k + 1) * cell, length_m_);
  // If rounding puts the next boundary at or before x, the one after is used, so each step
  // advances while x < length.
  if (!(step_end > x)) {
    step_end = std::min((k + 2) * cell, length_m_);
  }
  const double h = step_end - x;
  double m = target_speed((k + 0.5) * cell);
  // o is the distance needed to change from v to the cell-middle target at rate a. If the cell is
  // shorter than o, all of it ramps and m becomes the speed reachable at its end.
  double o = std::abs(m * m - v * v) / (2 * a);
  if (o >= h) {
    m = m > v ? std::sqrt(v * v + 2 * a * h) : std::sqrt(std::max(v * v - 2 * a * h, 0.0));
    m = std::max(m, min_estimate_speed);
    o = h;
  }
  // Time is the cruise at m plus the ramp at the mean of v and m: driving from 0.15 toward 10 m/s
  // over 10 m, m ≈ 6.63 and the cell takes about 2.95 s.
  const double seconds = (h - o) / std::max(m, min_estimate_speed) + 2 * o / std::max(v + m, min_estimate_speed_pair);
  return EstimateStep{x + h, m, seconds};
}

double RouteFollower::cell_start(std::size_t index) const {
  return std::min(static_cast<double>(index) * estimate_cell_m_, length_m_);
}

void RouteFollower::walk_tails() {
  std::vector<double> entry_x;
  std::vector<double> seconds;
  double x = 0;
  // Starting at min_estimate_speed matches the speed estimate_remaining_secs uses from rest, so a
  // follower still at 0 meets the walk at cell 0.
  double v = min_estimate_speed;
  for (std::size_t step = 0; step <= 2 * max_estimate_cells + 2; ++step) {
    entry_x.push_back(x);
    tail_entry_speed_.push_back(v);
    const EstimateStep next = estimate_step(x, v);
    seconds.push_back(next.seconds);
    x = next.x;
    v = next.speed;
    if (!(x < length_m_)) {
      break;
    }
  }
  tail_secs_.assign(seconds.size(), std::numeric_limits<double>::quiet_NaN());
  double tail = 0;
  for (std::size_t i = seconds.size(); i-- > 0;) {
    tail = seconds[i] + tail;
    // Only steps starting exactly at cell_start(i) keep their suffix sum, because estimate_from
    // finds tails by that position and index; everywhere else stays NaN.
    if (entry_x[i] == cell_start(i)) {
      tail_secs_[i] = tail;
    }
  }
}

double RouteFollower::estimate_from(double x, double v, bool use_tails) const {
  double total = 0;
  // The cell is at least a 4096th of the route; the bound only guards against rounding.
  for (std::size_t step = 0; step <= 2 * max_estimate_cells + 2; ++step) {
    if (use_tails) {
      // From the same place at the same speed, every later cell goes as in the walk from the start.
      const auto index = static_cast<std::size_t>(std::max(std::round(x / estimate_cell_m_), 0.0));
      if (index < tail_secs_.size() && cell_start(index) == x && tail_entry_speed_[index] == v &&
          !std::isnan(tail_secs_[index])) {
        return total + tail_secs_[index];
      }
    }
    const EstimateStep next = estimate_step(x, v);
    total += next.seconds;
    x = next.x;
    if (!(x < length_m_)) {
      break;
    }
    v = next.speed;
  }
  return total;
}

double RouteFollower::estimate_remaining_secs() const {
  if (finished_ || !(position_m_ < length_m_)) {
    return 0;
  }
  return estimate_from(position_m_, std::max(speed_mps_, min_estimate_speed), true);
}

double RouteFollower::estimate_remaining_secs_stepwise() const {
  if (finished_ || !(position_m_ < length_m_)) {
    return 0;
  }
  return estimate_from(position_m_, std::max(speed_mps_, min_estimate_speed), false);
}

}  // namespace korvane::core::route
