/*
 * Checks the session's value types and helpers without running a session: the JSON written for an
 * envelope and its state, the great-circle length of a route, how RouteSlots moves a route between
 * live and parked, how a state cell wakes its readers, and which link kinds have a word.
 * RouteSlots is built over the fake followers. The state cell test runs a reader coroutine on its
 * own io_context and settles it between publishes, so each wake-up is counted before the next one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/session/slots.hpp"
#include "core/session/state.hpp"
#include "core/session/state_cell.hpp"
#include "session_fakes.hpp"
#include "support/async_test.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace korvane::core::session {
namespace {

using testing::route_of;

// Builds the LiveState that a quick location at the given coordinate compares equal to, so tests
// can check live_status against a plain pair of numbers.
LiveState quick(double latitude, double longitude) { return live::Quick{Coordinate{latitude, longitude}}; }

// Each test gets fresh slots over the fake followers, so nothing live or parked carries over
// between tests.
RouteSlots slots() { return RouteSlots(testing::fake_followers()); }

TEST(SessionStateJson, WritesEveryPartWithItsKeysInOrder) {
  SessionState state;
  state.link = link::Retrying{1, 3, device::error_reason(device::DeviceError{device::DeviceGone{"x"}})};
  RouteStatus route{.fix = {.coordinate = {48.5, 2.25}, .speed_mps = 1.5, .bearing_deg = 90, .progress = 0.5,
                            .distance_travelled_m = 12},
                    .elapsed_secs = 8,
                    .mode = TravelMode::cycling,
                    .completion = EndBehaviour::ping_pong,
                    .length_m = 24,
                    .remaining_secs = 8,
                    .finished = false};
  state.live = live::Quick{{-1.5, 3}};
  state.suspended = route;
  const SessionEnvelope envelope{.attached = true, .udid = "U1", .epoch = 7, .state = state};
  // The expected text pins key order as well as values: link, then live, then suspended inside
  // state. Whole-number doubles such as 3 and 90 are written with a trailing .0.
  EXPECT_EQ(session_envelope_to_json(envelope),
            R"({"attached":true,"udid":"U1","epoch":7,"state":{"link":{"link":"retrying","attempt":1,"of":3,)"
            R"("reason":{"kind":"device_gone","message":"That iPhone is no longer connected.","hint":"Reconnect the )"
            R"(cable.","transient":true}},"live":{"source":"quick","coordinate":{"latitude":-1.5,"longitude":3.0}},)"
            R"("suspended":{"fix":{"coordinate":{"latitude":48.5,"longitude":2.25},"speed_mps":1.5,"bearing_deg":90.0,)"
            R"("progress":0.5,"distance_travelled_m":12.0},"elapsed_secs":8.0,"mode":"cycling","completion":"ping_pong",)"
            R"("length_m":24.0,"remaining_secs":8.0,"finished":false}}})");

  // From here the output is parsed instead of compared as text, so only the parts named below are
  // checked. A reset suspended slot must come out as JSON null, and an envelope with no state
  // writes state as null.
  state.link = link::Connecting{ConnectStage::dvt};
  state.live = live::Route{route};
  state.suspended.reset();
  std::string out;
  session_state_to_json(state, out);
  const auto json = nlohmann::json::parse(out);
  EXPECT_EQ(json["link"], nlohmann::json::parse(R"({"link":"connecting","stage":"dvt"})"));
  EXPECT_EQ(json["live"]["source"], "route");
  EXPECT_EQ(json["live"]["mode"], "cycling");
  EXPECT_TRUE(json["suspended"].is_null());
  EXPECT_EQ(session_envelope_to_json({.attached = false, .udid = "U2", .epoch = 9, .state = std::nullopt}),
            R"({"attached":false,"udid":"U2","epoch":9,"state":null})");
}

TEST(RouteLength, SumsGreatCircleDistances) {
  const std::vector<Coordinate> same{{10, 10}, {10, 10}, {10, 10}};
  EXPECT_EQ(route_length_m(same), 0);
  const std::vector<Coordinate> degree{{0, 0}, {0, 1}};
  // Both expectations imply the same sphere. 12,742,017.6 × π / 360 gives about 111,195.08 m per
  // degree, and π/2 times that diameter is the distance halfway round, so changing the radius
  // breaks both checks.
  EXPECT_NEAR(route_length_m(degree), 111'195.08, 0.01);  // one degree along the equator
  const std::vector<Coordinate> antipodes{{0, 0}, {0, 180}};
  EXPECT_NEAR(route_length_m(antipodes), 12'742'017.6 * 3.141592653589793 / 2, 0.01);
}

TEST(RouteSlots, QuickLocationParksARunningRouteAndResumeBringsItBack) {
  auto s = slots();
  ASSERT_TRUE(s.begin_route(route_of(5)));
  // Advancing the follower two seconds and editing the live latitude make the running route differ
  // from a fresh one, so the parked checks below show that this route itself was parked.
  s.live()->follower->advance(std::chrono::seconds(2));
  s.live()->fix.coordinate.latitude = 2;
  s.set_quick({1, 1});
  EXPECT_EQ(s.live_status(), quick(1, 1));
  ASSERT_TRUE(s.parked_status());
  EXPECT_EQ(s.parked_status()->fix.coordinate.latitude, 2);
  EXPECT_EQ(s.parked_status()->elapsed_secs, 2);

  // A quick location is not suspended.
  EXPECT_FALSE(s.park_route());
  EXPECT_EQ(s.live_status(), quick(1, 1));

  // unpark_route returns the parked route's last position, here the latitude 2 set above, and
  // makes that route live again. A second call finds nothing parked and returns empty.
  const auto fix = s.unpark_route();
  ASSERT_TRUE(fix);
  EXPECT_EQ(fix->coordinate.latitude, 2);
  EXPECT_TRUE(std::holds_alternative<live::Route>(s.live_status()));
  EXPECT_FALSE(s.parked_status());
  EXPECT_FALSE(s.unpark_route());
}

TEST(RouteSlots, StartingARouteDropsTheParkedOneUnlessItYieldsNoFix) {
  auto s = slots();
  s.begin_route(route_of(5, EndBehaviour::loop));
  s.park_route();
  ASSERT_TRUE(s.parked_status());

  RouteInput empty;
  // An empty input yields no position, so begin_route returns false and leaves the parked route
  // alone. Live stays Idle from the earlier park.
  EXPECT_FALSE(s.begin_route(empty));
  EXPECT_TRUE(s.parked_status());  // nothing changed
  EXPECT_EQ(s.live_status(), LiveState{live::Idle{}});

  // A route that does start drops the parked one. The test expects stay_at_end when no end
  // behaviour is given, and 3 remaining seconds for route_of(3).
  ASSERT_TRUE(s.begin_route(route_of(3)));
  EXPECT_FALSE(s.parked_status());
  const auto status = std::get<live::Route>(s.live_status()).status;
  EXPECT_EQ(status.completion, EndBehaviour::stay_at_end);
  EXPECT_EQ(status.remaining_secs, 3);
  EXPECT_GT(status.length_m, 0);

  // end_route clears the live route and, with nothing parked, leaves both slots empty.
  s.end_route();
  EXPECT_EQ(s.live_status(), LiveState{live::Idle{}});
  EXPECT_FALSE(s.parked_status());
}

// A route is measured once when it starts, not again for every status published about it.
TEST(RouteSlots, MeasuresARouteOnceHoweverOftenItsStatusIsPublished) {
  auto s = slots();
  ASSERT_TRUE(s.begin_route(route_of(5)));
  const auto& follower = dynamic_cast<const testing::FakeFollower&>(*s.live()->follower);
  // points_read counts the follower's reads of its points; it must not grow after the start,
  // however many statuses are built and when the route is parked.
  const int read_at_start = follower.points_read;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::get<live::Route>(s.live_status()).status.length_m, route_length_m(route_of(5).points));
  }
  ASSERT_TRUE(s.park_route());
  EXPECT_EQ(s.parked_status()->length_m, route_length_m(route_of(5).points));
  EXPECT_EQ(follower.points_read, read_at_start);
}

TEST(StateCell, EveryPublishIsAChangeAndClosingEndsTheWait) {
  asio::io_context io;
  auto cell = new_state_cell();
  auto writer = std::make_unique<StateWriter>(cell);
  auto reader = cell.subscribe();
  // A new cell holds the default SessionState before any publish.
  EXPECT_EQ(reader.borrow(), SessionState{});
  int changes = 0;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          const bool changed = co_await reader.changed();
          if (!changed) break;
          ++changes;
        }
        ended = true;
      },
      asio::detached);
  korvane::testing::run_until_idle(io);
  writer->publish_link(link::Ready{});
  korvane::testing::run_until_idle(io);
  writer->publish_link(link::Ready{});  // the same value again still wakes readers
  korvane::testing::run_until_idle(io);
  EXPECT_EQ(changes, 2);
  writer->publish_live(live::Quick{{1, 2}}, std::nullopt);
  writer->publish_link(link::Closed{});
  // Resetting the writer closes the cell: changed() then returns false and the loop ends, while
  // current() still holds the last published link and live values.
  writer.reset();
  korvane::testing::run_until_idle(io);
  EXPECT_TRUE(ended);
  const auto last = cell.current();
  EXPECT_TRUE(std::holds_alternative<link::Closed>(last.link));
  EXPECT_EQ(last.live, quick(1, 2));
}

TEST(LinkKindWord, OnlyFailureLinksHaveOne) {
  // The reason's contents play no part; only the link alternative decides the word.
  const ErrorReason reason{"device_error", "x", "y", true};
  EXPECT_EQ(link_kind_word(link::Retrying{1, 3, reason}), "retrying");
  EXPECT_EQ(link_kind_word(link::Fault{reason}), "fault");
  EXPECT_EQ(link_kind_word(link::Blocked{reason}), "blocked");
  // Link kinds that carry no failure yield an empty optional.
  EXPECT_FALSE(link_kind_word(link::Ready{}));
  EXPECT_FALSE(link_kind_word(link::Connecting{}));
  EXPECT_FALSE(link_kind_word(link::Closed{}));
}

}  // namespace
}  // namespace korvane::core::session
