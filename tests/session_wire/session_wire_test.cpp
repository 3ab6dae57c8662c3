// Sessions against simulated phones through the whole device wire: the locations the phone is
// told, routes played tick by tick, error replies, a phone that vanishes, and each preparation
// stage failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "wire_rig.hpp"

namespace korvane::testing {
namespace {

using core::Coordinate;
using core::session::RouteInput;
using phonesim::instruments::RecordedLocation;
namespace link = core::session::link;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool is_ready(const SessionState& state) { return std::holds_alternative<link::Ready>(state.link); }

// A straight walk north along one meridian, long enough to last well past the checks.
RouteInput straight_walk_north() {
  RouteInput route;
  route.points = {{52.5200, 13.4050}, {52.5300, 13.4050}};
  route.speed_mps = 5;
  route.realism = false;
  return route;
}

TEST(SessionWire, PhoneReportsExactlyTheCoordinatesSentThenTheClear) {
  WireRig::Options options;
  options.session.clear_on_quit = true;
  WireRig rig(std::move(options));
  ASSERT_TRUE(is_ready(rig.wait_for(is_ready)));

  const std::vector<Coordinate> sent = {
      {90.0, 180.0}, {-90.0, -180.0}, {-0.0, -0.0}, {0.0, 0.0}, {51.477928, -0.001545}, {-33.856784, 151.215297}};
  for (const Coordinate& coordinate : sent) {
    auto answer = rig.request([coordinate](SessionHandle& handle) { return handle.set_location(coordinate); });
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->has_value()) << core::device::describe_device_error(answer->error());
  }
  auto shutdown = rig.request([](SessionHandle& handle) { return handle.shutdown(); });
  ASSERT_TRUE(shutdown.has_value());

  const auto recorded = rig.recorded();
  ASSERT_EQ(recorded.size(), sent.size() + 1);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(recorded[i].kind, RecordedLocation::Kind::simulated);
    EXPECT_TRUE(same_bits(recorded[i].latitude, sent[i].latitude)) << i << ": " << recorded[i].latitude;
    EXPECT_TRUE(same_bits(recorded[i].longitude, sent[i].longitude)) << i << ": " << recorded[i].longitude;
  }
  EXPECT_EQ(recorded.back().kind, RecordedLocation::Kind::cleared);
}

TEST(SessionWire, RoutePlaysOneFixPerTickInOrder) {
  WireRig::Options options;
  options.session.tick = 200ms;
  WireRig rig(std::move(options));
  ASSERT_TRUE(is_ready(rig.wait_for(is_ready)));

  const RouteInput route = straight_walk_north();
  auto started = rig.request([route](SessionHandle& handle) { return handle.start_route(route); });
  ASSERT_TRUE(started.has_value() && started->has_value());

  // The route's first fix goes out with the request. The tick schedule has run since the
  // connection, so the first tick is overdue and follows at once; ten fixes one tick apart come
  // after it.
  ASSERT_GE(rig.wait_for_recorded(12), 12u);
  const auto recorded = rig.recorded();

  for (std::size_t i = 2; i < 12; ++i) {
    EXPECT_GT(recorded[i].latitude, recorded[i - 1].latitude) << "fix " << i << " went backwards or came twice";
    EXPECT_NEAR(recorded[i].longitude, 13.4050, 1e-9);
  }
  // The ticks keep their cadence: a late fix makes the next gap short, so only the lateness of the
  // first and last fix (under a tick each) moves the average of the nine gaps between them, by
  // up to 200 / 9 ms either way; the margin allows one cadence restart after a whole late tick.
  const double average_gap_ms = std::chrono::duration<double, std::milli>(recorded[11].at - recorded[2].at).count() / 9;
  EXPECT_NEAR(average_gap_ms, 200.0, 50.0);
}

TEST(SessionWire, ErrorReplyFromThePhoneFailsTheRequest) {
  WireRig rig(WireRig::Options{});
  ASSERT_TRUE(is_ready(rig.wait_for(is_ready)));
  rig.simulator().set_hub_faults(rig.phone().udid, phonesim::instruments::HubFaults{.error_replies = true});

  auto answer = rig.request([](SessionHandle& handle) { return handle.set_location({48.8584, 2.2945}); });
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().code(), "device_error");
  EXPECT_EQ(rig.hub().location_requests(), 1u);
}

TEST(SessionWire, PhoneThatStopsAnsweringFailsTheNextRequestWithinItsBound) {
  WireRig::Options options;
  options.reply_timeout = 1s;
  options.device_request_timeout = 2s;
  WireRig rig(std::move(options));
  ASSERT_TRUE(is_ready(rig.wait_for(is_ready)));
  rig.simulator().set_hub_faults(rig.phone().udid, phonesim::instruments::HubFaults{.reply_delay = 1h});

  const auto before = std::chrono::steady_clock::now();
  auto answer = rig.request([](SessionHandle& handle) { return handle.set_location({35.6586, 139.7454}); });
  const auto waited = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_TRUE(answer->error().transient());
  EXPECT_LT(waited, 4s);
}

TEST(SessionWire, SimulatorKilledMidSessionFailsTheNextRequestPromptly) {
  WireRig::Options options;
  options.reply_timeout = 2s;
  options.device_request_timeout = 3s;
  WireRig rig(std::move(options));
  ASSERT_TRUE(is_ready(rig.wait_for(is_ready)));
  ASSERT_TRUE(rig.request([](SessionHandle& handle) { return handle.set_location({40.6892, -74.0445}); })->has_value());

  rig.simulator().stop();
  // The heartbeat's connection ends with the phone, so the session notices without a request:
  // it reconnects once at once, and gives up with a fault when that fails.
  const auto state = rig.wait_for([](const SessionState& s) { return std::holds_alternative<link::Fault>(s.link); });
  EXPECT_TRUE(std::holds_alternative<link::Fault>(state.link));
  EXPECT_EQ(rig.link_failures(), (std::vector<std::string>{"retrying", "fault"}));
  // A request then starts another attempt, which fails as promptly.
  const auto before = std::chrono::steady_clock::now();
  auto answer = rig.request([](SessionHandle& handle) { return handle.set_location({40.7484, -73.9857}); });
  ASSERT_TRUE(answer.has_value());
  rig.wait_for([&](const SessionState&) { return rig.link_failures().size() == 3; }, 4s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);
  EXPECT_EQ(rig.link_failures().back(), "fault");
}


// A phone that never answers lockdown holds each connection attempt only for the preparation's
// step limit; a reconnect or a reset sent while it is connecting is answered once the attempt has
// failed, and starts the next one.
TEST(SessionWire, PhoneSilentInLockdownFaultsAtTheStepLimitAndRequestsStillAnswer) {
  for (const char* silent : {"StartSession", "GetValue"}) {
    SCOPED_TRACE(silent);
    WireRig::Options options;
    options.adjust_phone = [silent](phonesim::PhoneConfig& phone) { phone.faults.silent_on = {silent}; };
    options.preparation_limits.step = 500ms;
    const auto started = std::chrono::steady_clock::now();
    WireRig rig(std::move(options));

    auto reconnect = rig.request([](SessionHandle& handle) { return handle.reconnect(); }, 10s);
    ASSERT_TRUE(reconnect.has_value());
    EXPECT_TRUE(reconnect->has_value());
    ASSERT_FALSE(rig.link_failures().empty());  // the first attempt had failed
    EXPECT_EQ(rig.link_failures().front(), "fault");
    auto reset = rig.request([](SessionHandle& handle) { return handle.reset(); }, 10s);
    ASSERT_TRUE(reset.has_value());
    EXPECT_TRUE(reset->has_value());

    rig.wait_for([&rig](const SessionState&) { return rig.link_failures().size() >= 3; }, 10s);
    EXPECT_EQ(rig.link_failures(), (std::vector<std::string>{"fault", "fault", "fault"}));
    const auto state = rig.wait_for_link<link::Fault>(10s);
    ASSERT_TRUE(std::holds_alternative<link::Fault>(state.link));
    EXPECT_EQ(std::get<link::Fault>(state.link).reason.kind, "device_error");
    // Three attempts of one step limit each, give or take the machine's load.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  }
}

// Each preparation stage failing on the phone ends the first attempt in the link the session
// publishes for that kind of failure.
TEST(SessionWire, EachFailingStageEndsTheAttemptInItsLink) {
  struct Case {
    const char* name;
    std::function<void(phonesim::PhoneConfig&)> adjust;
    std::optional<phonesim::instruments::HubFaults> hub_faults;
    bool fault;  // else blocked
    std::string_view kind;
  };
  const std::vector<Case> cases = {
      {"phone locked", [](phonesim::PhoneConfig& p) { p.faults.lockdown_errors["StartSession"] = "PasswordProtected"; },
       {}, false, "device_locked"},
      {"not paired", [](phonesim::PhoneConfig& p) { p.paired = false; }, {}, false, "not_paired"},
      {"no developer services", [](phonesim::PhoneConfig& p) { p.tunnel.list_instruments = false; }, {}, false,
       "ddi_not_found"},
      {"no tunnel service", [](phonesim::PhoneConfig& p) { p.tunnel.enabled = false; }, {}, true, "device_error"},
      {"channel refused", {}, phonesim::instruments::HubFaults{.channel_reply_payload = "no"}, true, "device_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireRig::Options options;
    options.adjust_phone = c.adjust;
    options.hub_faults = c.hub_faults;
    WireRig rig(std::move(options));
    const auto state = rig.wait_for([](const SessionState& s) {
      return std::holds_alternative<link::Fault>(s.link) || std::holds_alternative<link::Blocked>(s.link) ||
             std::holds_alternative<link::Ready>(s.link);
    });
    if (c.fault) {
      ASSERT_TRUE(std::holds_alternative<link::Fault>(state.link));
      EXPECT_EQ(std::get<link::Fault>(state.link).reason.kind, c.kind);
    } else {
      ASSERT_TRUE(std::holds_alternative<link::Blocked>(state.link));
      EXPECT_EQ(std::get<link::Blocked>(state.link).reason.kind, c.kind);
    }
  }
}


// Unplugging the phone mid-route: the next tick fails, the one immediate reconnection fails
// too, and the session rests in a fault without hanging; plugged back in, a reconnect request
// brings it back and the route plays on from where it was.
TEST(SessionWire, PhoneUnpluggedMidRouteFaultsAndPlaysOnWhenPluggedBack) {
  WireRig::Options options;
  options.session.tick = 200ms;
  WireRig rig(std::move(options));
  ASSERT_TRUE(is_ready(rig.wait_for(is_ready)));
  const RouteInput route = straight_walk_north();
  ASSERT_TRUE(rig.request([route](SessionHandle& handle) { return handle.start_route(route); })->has_value());
  ASSERT_GE(rig.wait_for_recorded(5), 5u);

  ASSERT_TRUE(rig.simulator().unplug(rig.phone().udid));
  const auto down = rig.wait_for([](const SessionState& s) { return std::holds_alternative<link::Fault>(s.link); }, 10s);
  ASSERT_TRUE(std::holds_alternative<link::Fault>(down.link));
  EXPECT_EQ(rig.link_failures(), (std::vector<std::string>{"retrying", "fault"}));
  ASSERT_TRUE(std::holds_alternative<core::session::live::Route>(down.live)) << "the route is kept while down";
  const std::size_t before_replug = rig.recorded().size();
  const double last_latitude = rig.recorded().back().latitude;

  ASSERT_TRUE(rig.simulator().replug(rig.phone().udid));
  ASSERT_TRUE(rig.request([](SessionHandle& handle) { return handle.reconnect(); })->has_value());
  ASSERT_TRUE(is_ready(rig.wait_for(is_ready)));
  ASSERT_GE(rig.wait_for_recorded(before_replug + 5), before_replug + 5);
  const auto recorded = rig.recorded();
  for (std::size_t i = before_replug; i < recorded.size(); ++i) {
    EXPECT_GE(recorded[i].latitude, last_latitude) << "fix " << i << " went back along the route";
  }
}

// A heartbeat that stops while the session waits for requests takes the link out of ready
// within the heartbeat's own time-out (the interval and five seconds' grace), with nothing asked
// of the session.
TEST(SessionWire, AHeartbeatThatStopsIsNoticedWithoutARequest) {
  struct Case {
    const char* name;
    void (*fault)(phonesim::PhoneFaults&);
  };
  const Case cases[] = {
      {"silent", [](phonesim::PhoneFaults& faults) { faults.heartbeat_silent_after = 1; }},
      {"closed", [](phonesim::PhoneFaults& faults) { faults.heartbeat_close_after = 1; }},
  };
  for (const auto& c : cases) {
    WireRig::Options options;
    options.adjust_phone = [&c](phonesim::PhoneConfig& phone) {
      phone.values.insert("HeartbeatInterval", std::uint64_t{1});
      c.fault(phone.faults);
    };
    WireRig rig(std::move(options));
    ASSERT_TRUE(is_ready(rig.wait_for(is_ready))) << c.name;
    rig.wait_for([&](const SessionState&) { return !rig.link_failures().empty(); }, 7s);
    ASSERT_FALSE(rig.link_failures().empty()) << c.name;
    EXPECT_EQ(rig.link_failures().front(), "retrying") << c.name;
    EXPECT_TRUE(rig.recorded().empty()) << c.name;
  }
}

// A phone with Developer Mode off is asked to show the setting, and the session waits blocked;
// once the user turns it on, a reconnect request brings the session up.
TEST(SessionWire, DeveloperModeOffIsRevealedThenConnectsOnceTurnedOn) {
  WireRig::Options options;
  options.adjust_phone = [](phonesim::PhoneConfig& phone) { phone.values.insert("DeveloperModeStatus", false); };
  WireRig rig(std::move(options));
  const auto blocked = rig.wait_for([](const SessionState& s) { return std::holds_alternative<link::Blocked>(s.link); });
  ASSERT_TRUE(std::holds_alternative<link::Blocked>(blocked.link));
  EXPECT_EQ(std::get<link::Blocked>(blocked.link).reason.kind, "devmode_disabled");
  EXPECT_EQ(rig.simulator().developer_mode_reveals(rig.phone().udid), 1u);

  rig.simulator().set_developer_mode(rig.phone().udid, true);
  ASSERT_TRUE(rig.request([](SessionHandle& handle) { return handle.reconnect(); })->has_value());
  EXPECT_TRUE(is_ready(rig.wait_for(is_ready)));
}

}  // namespace
}  // namespace korvane::testing
