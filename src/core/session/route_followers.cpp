/*
 * Adapts the router's route follower to the session's RouteFollower interface, converting between
 * base::Duration and the router's split seconds-and-nanoseconds time, and gives the session a
 * factory that builds one adapter per route input.
 */
#include <chrono>
#include <memory>

#include "core/session/route_source.hpp"

namespace korvane::core::session {
namespace {

// The router's follower behind the session's view of one.
class PlannedRouteFollower final : public RouteFollower {
 public:
  explicit PlannedRouteFollower(RouteInput input) : follower_(route::follower_from_plan(std::move(input))) {}

  std::optional<RouteFix> advance(base::Duration elapsed) override {
    // Negative steps are treated as zero, so the counts passed on are never negative and the
    // unsigned casts below hold.
    const auto clamped = std::max(elapsed, base::Duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clamped);
    // For example 1.5 s splits into 1 whole second and 500000000 ns; the cast to seconds truncates
    // toward zero, so the remainder stays below one second.
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(clamped - seconds);
    return follower_.advance(static_cast<std::uint64_t>(seconds.count()),
                             static_cast<std::uint32_t>(nanoseconds.count()));
  }
  double estimate_remaining_secs() const override { return follower_.estimate_remaining_secs(); }
  std::span<const Coordinate> points() const override { return follower_.input().points; }
  base::Duration elapsed() const override {
    // Rebuilds one duration from the follower's two counters, the inverse of the split in advance.
    return std::chrono::duration_cast<base::Duration>(std::chrono::seconds(follower_.elapsed_seconds()) +
                                                      std::chrono::nanoseconds(follower_.elapsed_nanoseconds()));
  }
  TravelMode mode() const override { return follower_.input().mode; }
  EndBehaviour completion() const override { return follower_.input().completion; }
  bool finished() const override { return follower_.finished(); }

 private:
  route::RouteFollower follower_;
};

}  // namespace

FollowerFactory route_followers() {
  return [](RouteInput input) { return std::make_unique<PlannedRouteFollower>(std::move(input)); };
}

}  // namespace korvane::core::session
