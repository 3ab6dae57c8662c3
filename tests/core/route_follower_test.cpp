/*
 * Tests route building and the route follower that turns a polyline into timed position fixes.
 * build_route_input fills per-mode default speeds, a seed, realism and end behaviour, and refuses
 * too few points or a near-zero length. RouteFollower advances by seconds plus nanoseconds. It
 * accelerates from standstill, slows near the end and before sharp turns when realism is on, and
 * applies the end behaviour: stay, loop, ping-pong or reset. Expected numbers are traced through
 * acceleration, braking and noise, and paired runs check exact replay and the shortcut time
 * estimate.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/roads/geo.hpp"
#include "core/route/route_follower.hpp"
#include "core/session/route_source.hpp"
#include "router_test_geometry.hpp"

namespace korvane::core::route {
namespace {

using router::test::at;

// Builds a RouteInput field by field. The default seed 7 is the one the noise expectations below
// recompute with, as in smooth_noise(x, 45, 7).
RouteInput route(std::vector<Coordinate> points, TravelMode mode, double speed, bool realism,
                 EndBehaviour completion = EndBehaviour::stay_at_end, std::uint64_t seed = 7) {
  return RouteInput{std::move(points), speed, seed, realism, mode, completion};
}

// Half a second, for the nanoseconds argument of advance(seconds, nanoseconds).
constexpr std::uint32_t half_second = 500'000'000;

TEST(BuildRouteInput, DefaultsSeedAndRefusals) {
  const std::vector<Coordinate> points{{0, 0}, {0, 0.001}};
  EXPECT_NEAR(polyline_length_m(points), 111.195, 0.0005);
  const auto input = build_route_input(points, TravelMode::cycling);
  ASSERT_TRUE(input);
  // The expected seed is fixed for these points. point_hash of the reversed points, or with -0.0
  // written for a 0, must not match it, so both point order and the sign bit of zero count.
  EXPECT_EQ(input->seed, 183570834449641841ull);
  EXPECT_EQ(input->speed_mps, 4.7);
  EXPECT_TRUE(input->realism);
  EXPECT_EQ(input->completion, EndBehaviour::stay_at_end);
  EXPECT_EQ(input->points.size(), 2u);
  EXPECT_EQ(build_route_input(points, TravelMode::driving)->speed_mps, 13.4);
  EXPECT_EQ(build_route_input(points, TravelMode::walking)->speed_mps, 1.4);

  EXPECT_NE(point_hash({{0, 0.001}, {0, 0}}), input->seed);
  EXPECT_NE(point_hash({{-0.0, 0}, {0, 0.001}}), input->seed);

  // One metre in degrees, used to put cases on both sides of the length threshold. Half a metre is
  // refused as zero_length while 1.0000001 m passes, so the threshold lies between the two.
  const double one_metre = 1.0 / roads::metres_per_degree;
  struct Case {
    std::vector<Coordinate> points;
    std::optional<RouteError> error;
  } cases[] = {
      {{}, RouteError::too_few_points},
      {{{1, 1}}, RouteError::too_few_points},
      {{{1, 1}, {1, 1}, {1, 1}}, RouteError::zero_length},
      {{{0, 0}, {one_metre / 2, 0}}, RouteError::zero_length},
      {{{0, 0}, {one_metre * 1.0000001, 0}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto result = build_route_input(c.points, TravelMode::walking);
    if (c.error) {
      EXPECT_EQ(result.error(), *c.error) << c.points.size();
    } else {
      EXPECT_TRUE(result);
    }
  }
}

TEST(SessionRouteFollower, SubSecondTicksMoveBySpeedTimesElapsedTime) {
  using namespace std::chrono_literals;
  // The session factory turns the input into a follower that advances by chrono durations; the
  // first advance(0s) gives the starting fix.
  const auto follower = session::route_followers()(route({at(0, 0), at(0, 1000)}, TravelMode::walking, 1.4, false));
  ASSERT_TRUE(follower->advance(0s));
  auto cruising = follower->advance(10s);  // past the acceleration to the cruising speed
  ASSERT_TRUE(cruising);
  ASSERT_NEAR(cruising->speed_mps, 1.4, 1e-12);
  base::Duration elapsed = 10s;
  // At cruising speed each tick moves speed × tick, for example 1.4 × 0.7 s = 0.98 m. elapsed()
  // sums the ticks exactly, with sub-second parts carried over.
  for (const base::Duration tick : {base::Duration(250ms), base::Duration(700ms), base::Duration(1300ms)}) {
    const double before_m = cruising->distance_travelled_m;
    cruising = follower->advance(tick);
    ASSERT_TRUE(cruising);
    const double seconds = std::chrono::duration<double>(tick).count();
    EXPECT_NEAR(cruising->distance_travelled_m - before_m, 1.4 * seconds, 1e-9) << seconds << " s";
    elapsed += tick;
    EXPECT_EQ(follower->elapsed(), elapsed) << seconds << " s";
  }
}

TEST(RouteFollower, FirstFixAndAcceleration) {
  RouteFollower driving(route({at(0, 0), at(0, 1000)}, TravelMode::driving, 10, false));
  // A zero tick first returns the first point, standing still and at progress 0.
  const auto first = driving.advance(0, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->coordinate.latitude, at(0, 0).latitude);
  EXPECT_EQ(first->speed_mps, 0);
  EXPECT_EQ(first->progress, 0);
  EXPECT_NEAR(first->bearing_deg, 90, 0.01);  // the great circle's initial bearing
  // Driving speeds up by 2.2 m/s in each second from standstill, so one-second ticks give 2.2 and
  // then 4.4 m/s.
  EXPECT_NEAR(driving.advance(1, 0)->speed_mps, 2.2, 1e-12);
  EXPECT_NEAR(driving.advance(1, 0)->speed_mps, 4.4, 1e-12);
  EXPECT_NEAR(driving.position_m(), 4.4, 1e-9);  // 1.1 m, then 3.3 m
  // A zero-length tick leaves speed and position as they are and adds no time, so elapsed_seconds
  // stays 2.
  const auto same = driving.advance(0, 0);
  EXPECT_NEAR(same->speed_mps, 4.4, 1e-12);
  EXPECT_NEAR(driving.position_m(), 4.4, 1e-9);
  EXPECT_EQ(driving.elapsed_seconds(), 2u);

  RouteFollower walking(route({at(0, 0), at(0, 100)}, TravelMode::walking, 1.4, false));
  // Walking accelerates at 0.9 m/s². Two half-second ticks then give 0.9 + 0.45 = 1.35 m/s and
  // afterwards the 1.4 m/s cruise cap. The two halves add up to exactly 2 s, with no nanoseconds
  // left over.
  EXPECT_NEAR(walking.advance(1, 0)->speed_mps, 0.9, 1e-12);
  EXPECT_NEAR(walking.advance(0, half_second)->speed_mps, 1.35, 1e-12);
  EXPECT_NEAR(walking.advance(0, half_second)->speed_mps, 1.4, 1e-12);
  EXPECT_EQ(walking.elapsed_seconds(), 2u);
  EXPECT_EQ(walking.elapsed_nanoseconds(), 0u);

  // With realism the first fix is the first point displaced by the jitter at distance 0.
  RouteFollower jittered(route({at(0, 0), at(0, 1000)}, TravelMode::driving, 10, true));
  const auto displaced = jittered.advance(0, 0);
  // The east and north offsets are smooth noise at distance 0 over 25 m cells, each seeded with 7
  // XOR an axis constant and scaled by 2.5 m. The fix lies their hypotenuse away from the first
  // point.
  const double e = smooth_noise(0, 25, 7 ^ 0xE451) * 2.5;
  const double n = smooth_noise(0, 25, 7 ^ 0x9137) * 2.5;
  EXPECT_NEAR(roads::haversine_m(displaced->coordinate, at(0, 0)), std::hypot(e, n), 1e-6);
  EXPECT_EQ(displaced->speed_mps, 0);
}

TEST(RouteFollower, WithoutRealismCruisesAndStopsAtTheEnd) {
  // Without realism the target speed is the cruise speed everywhere, even at the corner near 50 m
  // and at the end near 100 m.
  RouteFollower follower(route({at(0, 0), at(0, 50), at(50, 50)}, TravelMode::driving, 10, false));
  for (double x : {0.0, 49.0, 50.0, 99.9, 100.0}) {
    EXPECT_EQ(follower.target_speed(x), 10) << x;
  }
  std::optional<RouteFix> fix;
  // Thirty one-second ticks are more than enough to cover about 100 m at up to 10 m/s. The last
  // fix lands on the final point with zero speed, progress 1 and the final segment's northward
  // bearing.
  for (int tick = 0; tick < 30 && !follower.finished(); ++tick) {
    fix = follower.advance(1, 0);
  }
  ASSERT_TRUE(follower.finished());
  EXPECT_EQ(fix->speed_mps, 0);
  EXPECT_EQ(fix->progress, 1);
  EXPECT_NEAR(fix->bearing_deg, 0, 1e-6);
  EXPECT_EQ(fix->coordinate.latitude, at(50, 50).latitude);
  // After the end, with stay_at_end, advance returns nothing and the remaining estimate is 0.
  EXPECT_FALSE(follower.advance(1, 0));
  EXPECT_EQ(follower.estimate_remaining_secs(), 0);
}

TEST(RouteFollower, RealisticTargetSpeed) {
  // Walking at 1.4 m/s brakes only within 1.4² / 1.8 m of the end and never below 0.15 m/s.
  RouteFollower walking(route({at(0, 0), at(0, 100)}, TravelMode::walking, 1.4, true));
  const double length = walking.route_length_m();
  // Cruise speed with realism is the base speed modulated by smooth noise over 45 m cells: ±18 %
  // when walking and ±8 % when driving, as the amplitudes passed below show.
  const auto cruise = [&](double x, double v, double amplitude) {
    return (smooth_noise(x, 45, 7) * amplitude + 1) * v;
  };
  // The braking distance is v²/1.8, which for 1.4 m/s is about 1.089 m. Just outside it the target
  // is pure cruise. Inside it the target is capped at v·sqrt(left/braking); with 0.5 m left that
  // is 1.4 × sqrt(0.459) ≈ 0.95 m/s.
  const double braking_m = 1.4 * 1.4 / 1.8;
  EXPECT_NEAR(walking.target_speed(length - braking_m - 0.01), cruise(length - braking_m - 0.01, 1.4, 0.18), 1e-12);
  const double x = length - 0.5;
  EXPECT_NEAR(walking.target_speed(x), std::min(cruise(x, 1.4, 0.18), 1.4 * std::sqrt(0.5 / braking_m)), 1e-12);
  // At the very end the braking cap is 0, so the 0.15 m/s floor decides.
  EXPECT_EQ(walking.target_speed(length), 0.15);

  // Driving at 20 m/s towards a right-angle turn: the look-ahead is 50 m.
  RouteFollower corner(route({at(0, 0), at(0, 500), at(500, 500)}, TravelMode::driving, 20, true, EndBehaviour::loop));
  // The right-angle corner lies at half the route length, and a 90° turn has a share of 1. Within
  // 50 m before it the factor falls linearly to 1 − 0.65 at the corner. For example, 25 m out
  // gives 1 − 0.65 × 0.5 = 0.675, while 60 m out is left at 1.
  const double corner_at = corner.route_length_m() / 2;
  for (double d : {25.0, 0.001, 60.0}) {
    const double expected_factor = d > 50 ? 1 : 1 - 0.65 * 1 * (1 - d / 50);
    EXPECT_NEAR(corner.target_speed(corner_at - d) / cruise(corner_at - d, 20, 0.08), expected_factor, 1e-3) << d;
  }
  // A U-turn: the share is capped at 1.6, and the target floored at 0.15 m/s.
  RouteFollower u_turn(route({at(0, 0), at(0, 500), at(0, 0)}, TravelMode::driving, 20, true, EndBehaviour::loop));
  // With the share at 1.6, 1 − 0.65 × 1.6 × (1 − 0.01/50) is below zero, so only the floor
  // remains.
  EXPECT_EQ(u_turn.target_speed(u_turn.route_length_m() / 2 - 0.01), 0.15);
}

TEST(RouteFollower, LoopAndPingPongPasses) {
  const std::vector<Coordinate> line{at(0, 0), at(0, 100)};
  // Both followers cover 117 m in 14 ticks on a route of about 100 m, so each has passed the end
  // once.
  RouteFollower loop(route(line, TravelMode::driving, 10, false, EndBehaviour::loop));
  RouteFollower ping(route(line, TravelMode::driving, 10, false, EndBehaviour::ping_pong));
  for (RouteFollower* follower : {&loop, &ping}) {
    for (int tick = 0; tick < 14; ++tick) {  // 1.1 + 3.3 + 5.5 + 7.7 + 9.4 m, then 10 m a second: 117 m
      follower->advance(1, 0);
    }
  }
  // A loop restarts from the first point. distance_travelled_m counts only the current pass, 117 −
  // length, and the heading is east again.
  const auto loop_fix = loop.advance(0, 0);
  EXPECT_NEAR(loop_fix->distance_travelled_m, 117 - loop.route_length_m(), 1e-6);
  EXPECT_NEAR(roads::haversine_m(loop_fix->coordinate, line[0]), 117 - loop.route_length_m(), 1e-3);
  EXPECT_NEAR(loop_fix->bearing_deg, 90, 0.01);

  // Ping-pong turns back at the end, so the follower heads west and its distance is measured back
  // from the last point.
  const auto ping_fix = ping.advance(0, 0);
  EXPECT_TRUE(ping.reversed());
  EXPECT_NEAR(ping_fix->bearing_deg, 270, 0.01);
  EXPECT_NEAR(roads::haversine_m(ping_fix->coordinate, line[1]), ping_fix->distance_travelled_m, 1e-3);

  // One tick longer than several passes keeps the remainder and the direction of its pass.
  RouteFollower long_loop(route(line, TravelMode::driving, 10, false, EndBehaviour::loop));
  long_loop.advance(0, 0);
  RouteFollower long_ping(route(line, TravelMode::driving, 10, false, EndBehaviour::ping_pong));
  const double length = long_loop.route_length_m();
  for (RouteFollower* follower : {&long_loop, &long_ping}) {
    for (int tick = 0; tick < 5; ++tick) {
      follower->advance(1, 0);  // reaches 10 m/s at 27 m
    }
  }
  const auto far_loop = long_loop.advance(35, 0);  // +350 m: 377 m, three passes and a bit
  // Only the part of the last pass is kept.
  EXPECT_NEAR(far_loop->distance_travelled_m, std::fmod(377.0, length), 1e-6);
  const auto far_ping = long_ping.advance(35, 0);
  EXPECT_TRUE(long_ping.reversed());  // three passes completed: odd
  EXPECT_NEAR(far_ping->bearing_deg, 270, 0.01);
  // A zero tick after the long one moves nothing; the stored remainder is not wrapped again.
  const auto two_more = long_ping.advance(0, 0);
  EXPECT_NEAR(two_more->distance_travelled_m, far_ping->distance_travelled_m, 1e-9);
}

TEST(RouteFollower, ReplaysExactlyAndEstimatesTime) {
  const std::vector<Coordinate> points{at(0, 0), at(0, 300), at(200, 300), at(200, 900)};
  // Runs a realistic cycling route in 0.3 s ticks until advance returns nothing, collecting every
  // fix. The same seed must give bit-identical fixes, and a different seed must give different
  // ones.
  const auto run = [&](std::uint64_t seed) {
    RouteFollower follower(route(points, TravelMode::cycling, 5, true, EndBehaviour::stay_at_end, seed));
    std::vector<RouteFix> fixes;
    while (auto fix = follower.advance(0, 300'000'000)) {
      fixes.push_back(*fix);
    }
    return fixes;
  };
  const auto a = run(11);
  const auto b = run(11);
  const auto c = run(12);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].coordinate.latitude, b[i].coordinate.latitude);
    EXPECT_EQ(a[i].coordinate.longitude, b[i].coordinate.longitude);
    EXPECT_EQ(a[i].speed_mps, b[i].speed_mps);
  }
  EXPECT_NE(a[100].coordinate.latitude, c[100].coordinate.latitude);
  EXPECT_NE(a[100].speed_mps, c[100].speed_mps);
  EXPECT_EQ(a.back().speed_mps, 0);

  // Without realism at cruising speed the estimate is the distance left over the speed.
  RouteFollower steady(route({at(0, 0), at(0, 1000)}, TravelMode::driving, 10, false));
  // Cruising speed is reached after about five ticks, so the follower is at a steady 10 m/s when
  // the estimate is checked.
  for (int tick = 0; tick < 10; ++tick) {
    steady.advance(1, 0);
  }
  const double left = steady.route_length_m() - steady.position_m();
  EXPECT_NEAR(steady.estimate_remaining_secs(), left / 10, 1e-6);
  // From standstill the estimate adds the time lost accelerating (about half of 10 / 2.2 s;
  // the estimate starts from its 0.15 m/s floor).
  RouteFollower standing(route({at(0, 0), at(0, 1000)}, TravelMode::driving, 10, false));
  EXPECT_NEAR(standing.estimate_remaining_secs(), standing.route_length_m() / 10 + 10 / 2.2 / 2, 0.1);
}

// The estimate stops walking where its walk meets the one made from the route's start; what it
// publishes stays what walking every cell gives, on every kind of route and at every tick.
TEST(RouteFollower, ShortcutEstimateAgreesWithTheFullWalk) {
  const std::vector<Coordinate> zigzag{at(0, 0), at(0, 300), at(250, 300), at(250, 900), at(0, 1500), at(400, 1500)};
  std::vector<Coordinate> long_line;
  // 61 points 200 m apart that alternate 40 m sideways. This gives a line of about 12 km, with
  // many noise cells and turns.
  for (int i = 0; i <= 60; ++i) {
    long_line.push_back(at(i % 2 == 0 ? 0 : 40, i * 200.0));
  }
  struct Case {
    const char* name;
    RouteInput input;
    std::uint64_t seconds;
    std::uint32_t nanoseconds;
  };
  const Case cases[] = {
      {"walking zigzag", route(zigzag, TravelMode::walking, 1.4, true), 1, 0},
      {"cycling zigzag, ping-pong", route(zigzag, TravelMode::cycling, 4.7, true, EndBehaviour::ping_pong), 1, 0},
      {"driving zigzag, loop", route(zigzag, TravelMode::driving, 13.4, true, EndBehaviour::loop), 0, half_second},
      {"driving long line, no realism", route(long_line, TravelMode::driving, 30, false), 0, 200'000'000},
      {"walking long line", route(long_line, TravelMode::walking, 1.4, true, EndBehaviour::reset_location), 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteFollower follower(c.input);
    // At every tick, up to 3000 ticks or the end, the shortcut must match the stepwise walk. The
    // tolerance is relative above 1 s and 1e-9 s absolute below it.
    for (int tick = 0; tick < 3000 && !follower.finished(); ++tick) {
      const double full = follower.estimate_remaining_secs_stepwise();
      ASSERT_NEAR(follower.estimate_remaining_secs(), full, 1e-9 * std::max(full, 1.0)) << "tick " << tick;
      follower.advance(c.seconds, c.nanoseconds);
    }
  }
}

TEST(RouteFollower, UnitNoiseRange) {
  // Keys at both extremes and in between must fall in [0, 1), and key 0 gives exactly 0.
  for (std::uint64_t key : {0ull, 1ull, 0xE451ull, ~0ull}) {
    const double u = unit_noise(key);
    EXPECT_GE(u, 0);
    EXPECT_LT(u, 1);
  }
  EXPECT_EQ(unit_noise(0), 0);
  // Smooth noise meets its cell corners exactly and stays finite for huge or undefined distances.
  EXPECT_EQ(smooth_noise(45, 45, 9), 2 * unit_noise(9 ^ 1) - 1);
  EXPECT_TRUE(std::isfinite(smooth_noise(1e300, 45, 9)));
  // NaN in gives NaN out, which compares unequal to itself.
  EXPECT_EQ(smooth_noise(NAN, 45, 9) == smooth_noise(NAN, 45, 9), false);
}

}  // namespace
}  // namespace korvane::core::route
