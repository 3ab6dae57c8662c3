/*
 * Drives a whole session through SessionHarness against the scripted phone and virtual clock,
 * checking the link states it publishes, the replies to requests, the observer's records and the
 * calls that reach the phone. Each test sets the script or config before start(). It then uses
 * settle() to run the private io_context until idle, and advance() to move virtual time in 100 ms
 * steps so timers fire in order. Replies land in slots returned by send(): an empty slot means the
 * request is still waiting, and a filled slot holds either success or an error whose code the
 * tests compare.
 */
#include <gtest/gtest.h>

#include "session_harness.hpp"

namespace korvane::core::testing {
namespace {

using session::ConnectTrigger;
using session::FailurePhase;
using Call = PhoneScript::Call;
namespace link = session::link;
namespace request = session::request;

// Builds the live state that a quick location at this coordinate compares equal to.
session::LiveState quick(double latitude, double longitude) {
  return session::live::Quick{Coordinate{latitude, longitude}};
}

// Reduces a reply to one word for comparison: "ok" on success, otherwise the error's code.
std::string error_code(const session::RequestResult& result) {
  return result ? std::string("ok") : std::string(result.error().code());
}

TEST(SessionTask, StartsConnectingAndBecomesReadyWithEveryStepRecorded) {
  SessionHarness s;
  s.start();
  // Before the task has run at all.
  EXPECT_EQ(s.state(), session::SessionState{});
  // One settle runs the whole pipeline, since nothing in the script holds it. The record lists the
  // steps that succeeded and the step value it ended on.
  s.settle();
  EXPECT_TRUE(s.link_is<link::Ready>());
  ASSERT_EQ(s.observer->started, std::vector{ConnectTrigger::first});
  ASSERT_EQ(s.observer->succeeded.size(), 1u);
  const auto& record = s.observer->succeeded[0];
  EXPECT_EQ(record.step, 17);
  EXPECT_EQ(record.steps_ok, (std::vector<std::uint8_t>{7, 8, 9, 14, 15, 16}));
  EXPECT_EQ(record.developer_mode, "on");
  EXPECT_EQ(record.disk_image, "mounted");
  EXPECT_EQ(s.script->channels_opened, 1);
  // Connecting alone puts nothing into calls.
  EXPECT_TRUE(s.script->calls.empty());
}

TEST(SessionTask, FailedConnectionIsFaultForTheFiveFaultKindsAndBlockedOtherwise) {
  // One I/O error serves as the cause for every error kind that wraps one.
  const PhonewireError io = io_error(std::errc::broken_pipe);
  const struct {
    DeviceError error;
    bool fault;
  } cases[] = {
      {{device::DeviceGone{"udid"}}, true},
      {{device::DdiMountFailed{"17.5.1", io}}, true},
      {{device::TunnelFailed{io}}, true},
      {{device::SessionClosed{}}, true},
      {{device::Device{io}}, true},
      {{device::DeveloperModeDisabled{}}, false},
      {{device::DeviceLocked{}}, false},
      {{device::DdiNotFound{}}, false},
      {{device::NotPaired{}}, false},
      {{device::DeveloperModePending{}}, false},
  };
  // Each case gets a fresh harness whose first tunnel attempt fails with the case's error, so
  // exactly one failure is recorded, in the connect phase.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.error.code()));
    SessionHarness s;
    s.script->tunnel_errors.push_back(c.error);
    s.start();
    s.settle();
    // In both branches the published reason must equal device::error_reason of the error, so the
    // link carries the same text the error gives on its own.
    const auto state_link = s.link();
    if (c.fault) {
      ASSERT_TRUE(std::holds_alternative<link::Fault>(state_link));
      EXPECT_EQ(std::get<link::Fault>(state_link).reason, device::error_reason(c.error));
    } else {
      ASSERT_TRUE(std::holds_alternative<link::Blocked>(state_link));
      EXPECT_EQ(std::get<link::Blocked>(state_link).reason, device::error_reason(c.error));
    }
    ASSERT_EQ(s.observer->failures.size(), 1u);
    EXPECT_EQ(s.observer->failures[0].phase, FailurePhase::connect);
    EXPECT_EQ(s.observer->failures[0].kind, c.fault ? "fault" : "blocked");
    EXPECT_EQ(s.observer->failures[0].record.step, 9);  // the tunnel probe
  }
}

TEST(SessionTask, RequestsWhileConnectingAreAnsweredAfterReady) {
  SessionHarness s;
  // Closing the developer mode gate holds the pipeline partway, so requests sent now wait in the
  // queue and their slots stay empty.
  s.script->developer_mode_gate.close();
  s.start();
  auto first = s.send(set_location(48.85, 2.35));
  auto second = s.send(request::Suspend{});
  s.settle();
  EXPECT_FALSE(*first);
  EXPECT_FALSE(*second);
  EXPECT_TRUE(s.link_is<link::Connecting>());

  // Once the gate opens, the pipeline reaches Ready and only then are the queued requests served
  // in order. The location reaches the phone once, and Suspend with no route still succeeds.
  s.script->developer_mode_gate.open();
  s.settle();
  ASSERT_TRUE(*first && **first);
  ASSERT_TRUE(*second && **second);
  EXPECT_TRUE(s.link_is<link::Ready>());
  EXPECT_EQ(s.script->latitudes(), std::vector{48.85});
  EXPECT_EQ(s.state().live, quick(48.85, 2.35));
}

TEST(SessionTask, ReconnectQueuedWhileConnectingStartsASecondAttemptOnceReady) {
  SessionHarness s;
  s.script->developer_mode_gate.close();
  s.start();
  // A Reconnect queued during the first attempt is not merged into it: after Ready it starts a
  // second attempt with the user_reconnect trigger, and both attempts succeed.
  auto reply = s.send(request::Reconnect{});
  s.settle();
  s.script->developer_mode_gate.open();
  s.settle();
  ASSERT_TRUE(*reply && **reply);
  EXPECT_EQ(s.observer->started, (std::vector{ConnectTrigger::first, ConnectTrigger::user_reconnect}));
  EXPECT_EQ(s.observer->succeeded.size(), 2u);
  EXPECT_TRUE(s.link_is<link::Ready>());
}

TEST(SessionTask, ShutdownMidPipelineAbandonsTheAttemptAndDropsQueuedRequests) {
  SessionHarness s;
  s.script->developer_mode_gate.close();
  s.start();
  // Settling first lets the pipeline reach the closed gate, which the observer later reports as an
  // attempt abandoned at step 8.
  s.settle();
  auto queued = s.send(set_location(1, 2));
  // Shutdown is sent after the queued location, yet it ends the attempt, and the location gets
  // session_closed without ever reaching the phone.
  auto shutdown = s.send(request::Shutdown{});
  s.settle();
  ASSERT_TRUE(*shutdown && **shutdown);
  ASSERT_TRUE(*queued);
  EXPECT_EQ(error_code(**queued), "session_closed");
  EXPECT_TRUE(s.link_is<link::Closed>());
  ASSERT_EQ(s.observer->abandoned.size(), 1u);
  EXPECT_EQ(s.observer->abandoned[0].step, 8);
  EXPECT_TRUE(s.script->calls.empty());
  EXPECT_TRUE(s.observer->failures.empty()) << "a request dropped by the shutdown is no failure";

  // From now on every request on every handle learns that the session is gone.
  const auto failures_before = s.observer->failures.size();
  // After the close, a request gets session_closed and is recorded as a failure in the closed
  // phase, with no kind and an empty record. The request dropped by the shutdown itself was not
  // recorded.
  auto late = s.send(request::Resume{});
  s.settle();
  ASSERT_TRUE(*late);
  EXPECT_EQ(error_code(**late), "session_closed");
  EXPECT_EQ((**late).error().code(), "session_closed");
  EXPECT_EQ(device::describe_device_error((**late).error()), "The device session stopped.");
  ASSERT_EQ(s.observer->failures.size(), failures_before + 1);
  EXPECT_EQ(s.observer->failures.back().phase, FailurePhase::closed);
  EXPECT_FALSE(s.observer->failures.back().kind);
  EXPECT_EQ(s.observer->failures.back().record, observe::ObserveRecord{});
}

TEST(SessionTask, DownStateStoresRequestsAndStartsANewAttempt) {
  SessionHarness s;
  // A false developer mode status blocks the first attempt with the devmode_disabled reason.
  s.script->status_answer.status = DeveloperModeAnswer::Entry::is_false;
  s.start();
  s.settle();
  ASSERT_TRUE(s.link_is<link::Blocked>());
  EXPECT_EQ(std::get<link::Blocked>(s.link()).reason.kind, "devmode_disabled");

  // Suspend and resume only move slots while down; nothing is sent to the phone.
  auto suspend = s.send(request::Suspend{});
  s.settle();
  ASSERT_TRUE(*suspend && **suspend);
  EXPECT_TRUE(s.link_is<link::Blocked>());

  // Any other request is answered at once, remembered, and starts a new attempt.
  s.script->status_answer.status = DeveloperModeAnswer::Entry::is_true;
  // The script's answer was switched to true just before this request, so the request_while_down
  // attempt it starts can reach Ready.
  auto set = s.send(set_location(10, 20));
  s.settle();
  ASSERT_TRUE(*set && **set);
  EXPECT_EQ(s.observer->started, (std::vector{ConnectTrigger::first, ConnectTrigger::request_while_down}));
  EXPECT_TRUE(s.link_is<link::Ready>());
  // The stored position reached the phone once it was connected again.
  EXPECT_EQ(s.script->latitudes(), std::vector{10.0});
}

TEST(SessionTask, ReconnectWhileDownUsesTheUserTrigger) {
  SessionHarness s;
  // A locked device makes the first attempt end Blocked. Reconnect then starts an attempt with
  // user_reconnect, and that attempt reaches Ready.
  s.script->tunnel_errors.push_back(DeviceError{device::DeviceLocked{}});
  s.start();
  s.settle();
  ASSERT_TRUE(s.link_is<link::Blocked>());
  auto reply = s.send(request::Reconnect{});
  s.settle();
  ASSERT_TRUE(*reply && **reply);
  EXPECT_EQ(s.observer->started.back(), ConnectTrigger::user_reconnect);
  EXPECT_TRUE(s.link_is<link::Ready>());
}

TEST(SessionTask, EveryFailureWhileConnectedCountsAsAttemptOne) {
  SessionHarness s;
  // This budget of three shows up as the "of" value in the published retry.
  s.config.attempts_before_fault = 3;
  s.start();
  s.settle();
  const auto reset = device::device_error_from(io_error(std::errc::connection_reset));
  // More failures than the session's budget of immediate reconnections, each after a reconnection
  // that reached ready again.
  constexpr int rounds = 5;
  // Each round queues one connection reset for the next phone call, so set_location fails with
  // device_error, the link goes Retrying, and the reconnection reaches Ready before the next
  // round. The test expects attempt 1 in every round, so a reconnection that reached Ready does
  // not carry the count forward.
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    s.script->call_errors.push_back(reset);
    auto reply = s.send(set_location(1, 1));
    s.settle();
    ASSERT_TRUE(*reply);
    EXPECT_EQ(error_code(**reply), "device_error");
    const auto& failure = s.observer->failures.back();
    EXPECT_EQ(failure.phase, FailurePhase::command);
    EXPECT_EQ(failure.request_name, "set_location");
    EXPECT_EQ(failure.kind, "retrying");
    // The reconnection started from the published retry: attempt 1 of 3.
    EXPECT_EQ(s.observer->started.back(), ConnectTrigger::transient_failure);
    const session::LinkState retry_one = link::Retrying{1, 3, device::error_reason(reset)};
    // links_at_start holds the link published when each attempt began; here that is the Retrying
    // value.
    EXPECT_EQ(s.observer->links_at_start.back(), retry_one);
    EXPECT_TRUE(s.link_is<link::Ready>());
  }
  EXPECT_EQ(s.observer->failures.size(), static_cast<std::size_t>(rounds));
}

TEST(SessionTask, TransientFailurePublishesRetryingThenAFailedReconnectionGoesDown) {
  SessionHarness s;
  s.start();
  s.settle();
  // Three pieces of script set this up: the next call fails with a transient tunnel error, the
  // reconnection's tunnel then fails with DeviceGone, and the closed gate holds that reconnection
  // before it reaches the tunnel.
  s.script->call_errors.push_back(DeviceError{device::TunnelFailed{io_error(std::errc::connection_aborted)}});
  s.script->tunnel_errors.push_back(DeviceError{device::DeviceGone{"udid"}});
  s.script->developer_mode_gate.close();
  auto reply = s.send(set_location(1, 1));
  s.settle();
  ASSERT_TRUE(*reply);
  EXPECT_EQ(error_code(**reply), "tunnel_failed");
  // The reconnection waits at its first stage; the link still shows the retry.
  const auto retrying = s.link();
  ASSERT_TRUE(std::holds_alternative<link::Connecting>(retrying));  // the pipeline published its stage
  EXPECT_EQ(s.observer->failures.back().kind, "retrying");

  s.script->developer_mode_gate.open();
  s.settle();
  // DeviceGone during the reconnection is a fault kind, so the link becomes Fault and no third
  // attempt follows, leaving two starts.
  ASSERT_TRUE(s.link_is<link::Fault>());
  EXPECT_EQ(std::get<link::Fault>(s.link()).reason.kind, "device_gone");
  // No further automatic attempt.
  EXPECT_EQ(s.observer->started.size(), 2u);
}

TEST(SessionTask, SilentPhoneWhilePreparingFaultsAtTheStepLimitAndQueuedRequestsAnswer) {
  SessionHarness s;
  // A silent status call makes the first attempt hang, and the Reconnect sent meanwhile stays
  // unanswered until the attempt's time limit.
  s.script->silent_on = {"status"};
  s.start();
  s.settle();
  auto reconnect = s.send(request::Reconnect{});
  // 15 s less one 100 ms step keeps the attempt connecting; the last step reaches the limit, and
  // the attempt ends as a fault with device_error.
  s.advance(15s - 100ms);
  EXPECT_TRUE(s.link_is<link::Connecting>());
  EXPECT_FALSE(*reconnect);
  s.advance(100ms);
  // The attempt ended like a dropped connection; the queued reconnect was then answered and
  // started the next attempt.
  ASSERT_EQ(s.observer->failures.size(), 1u);
  EXPECT_EQ(s.observer->failures[0].kind, "fault");
  EXPECT_EQ(s.observer->failures[0].code, "device_error");
  ASSERT_TRUE(*reconnect);
  EXPECT_EQ(error_code(**reconnect), "ok");
  EXPECT_EQ(s.observer->started.back(), ConnectTrigger::user_reconnect);

  // The Reset waits behind the second attempt, which hangs on the same silent call. When that
  // attempt times out, the Reset is answered while down and starts a third attempt, which faults
  // with Operation Timeout after another 15 s.
  auto reset = s.send(request::Reset{});
  s.advance(15s);
  ASSERT_TRUE(*reset);
  EXPECT_EQ(error_code(**reset), "ok");
  EXPECT_EQ(s.observer->started.back(), ConnectTrigger::request_while_down);
  s.advance(15s);
  ASSERT_TRUE(s.link_is<link::Fault>());
  EXPECT_EQ(std::get<link::Fault>(s.link()).reason.message, "Operation Timeout");
  EXPECT_EQ(s.observer->started.size(), 3u);  // no attempt without a request
}

TEST(SessionTask, SilentPhoneDuringAReconnectionShowsTheRetryThenFaults) {
  SessionHarness s;
  s.start();
  s.settle();
  // open_tunnel is silenced only after Ready, so the first attempt succeeds. The reconnection
  // triggered by the reset then hangs at the tunnel and shows Connecting, with the failure
  // recorded as retrying, until the 15 s limit turns it into a Fault.
  s.script->silent_on = {"open_tunnel"};
  s.script->call_errors.push_back(device::device_error_from(io_error(std::errc::connection_reset)));
  s.send(set_location(1, 1));
  s.advance(15s - 100ms);
  EXPECT_EQ(s.observer->failures.back().kind, "retrying");
  EXPECT_TRUE(s.link_is<link::Connecting>());
  s.advance(100ms);
  ASSERT_TRUE(s.link_is<link::Fault>());
  EXPECT_EQ(s.observer->failures.back().code, "device_error");
}

TEST(SessionTask, NonTransientRequestFailureBlocksButStaysConnected) {
  SessionHarness s;
  s.start();
  s.settle();
  // DeviceLocked during a request is not transient. The reply carries device_locked and the link
  // becomes Blocked, but no reconnection starts, and the next request is still sent and becomes
  // the live location.
  s.script->call_errors.push_back(DeviceError{device::DeviceLocked{}});
  auto failed = s.send(set_location(1, 1));
  s.settle();
  ASSERT_TRUE(*failed);
  EXPECT_EQ(error_code(**failed), "device_locked");
  ASSERT_TRUE(s.link_is<link::Blocked>());
  EXPECT_EQ(s.observer->failures.back().kind, "blocked");

  auto next = s.send(set_location(2, 2));
  s.settle();
  ASSERT_TRUE(*next && **next);
  EXPECT_TRUE(s.link_is<link::Blocked>());
  EXPECT_EQ(s.state().live, quick(2, 2));
  EXPECT_EQ(s.observer->started.size(), 1u);
}

TEST(SessionTask, RouteTicksSendOneFixEachAndStopWhenTheRouteFinishes) {
  SessionHarness s;
  s.start();
  s.settle();
  // The expected latitudes show route_of(3) moving one degree of latitude per second, from 0 to 3.
  auto reply = s.send(request::StartRoute{route_of(3)});
  s.settle();
  ASSERT_TRUE(*reply && **reply);
  // The first fix, then the interval's first tick, due at once (no time has passed).
  EXPECT_EQ(s.script->latitudes(), (std::vector{0.0, 0.0}));

  s.advance(5s);
  // After five seconds only three more positions were sent, because the route finished at 3 s and
  // the ticks stopped.
  EXPECT_EQ(s.script->latitudes(), (std::vector{0.0, 0.0, 1.0, 2.0, 3.0}));
  const auto state = s.state();
  ASSERT_TRUE(std::holds_alternative<session::live::Route>(state.live));
  const auto& route = std::get<session::live::Route>(state.live).status;
  EXPECT_TRUE(route.finished);
  EXPECT_EQ(route.fix.coordinate.latitude, 3.0);
  EXPECT_EQ(route.elapsed_secs, 3.0);
  EXPECT_GT(route.length_m, 300);
  // Ticks came one second apart.
  std::vector<double> times;
  // Call times come from the virtual clock, so the one-second spacing is exact and compared with
  // ==.
  for (const auto& c : s.script->calls) times.push_back(std::chrono::duration<double>(c.at.time_since_epoch()).count());
  EXPECT_EQ(times[3] - times[2], 1.0);
  EXPECT_EQ(times[4] - times[3], 1.0);
}

TEST(SessionTask, ARequestResetsTheTickReference) {
  SessionHarness s;
  s.start();
  s.settle();
  s.send(request::StartRoute{route_of(10)});
  s.advance(1s);  // ticks at 0 s and 1 s
  EXPECT_EQ(s.script->latitudes().back(), 1.0);
  // At 1.9 s the next tick, due at 2 s, has not yet fired.
  s.advance(900ms);
  auto resume = s.send(request::Resume{});  // nothing parked: answered, nothing sent
  s.settle();
  ASSERT_TRUE(*resume && **resume);
  s.advance(100ms);
  // The tick at 2 s advanced the route only by the 0.1 s since the request.
  EXPECT_DOUBLE_EQ(s.script->latitudes().back(), 1.1);
}

TEST(SessionTask, RouteEndingWithResetLocationClearsThePhoneAndGoesIdle) {
  SessionHarness s;
  s.start();
  s.settle();
  // With reset_location, the end of the route sends a clear as the last call and leaves both live
  // and suspended empty, instead of holding the last position.
  s.send(request::StartRoute{route_of(2, session::EndBehaviour::reset_location)});
  s.advance(3s);
  EXPECT_EQ(s.script->latitudes(), (std::vector{0.0, 0.0, 1.0, 2.0}));
  EXPECT_EQ(s.script->count(Call::Kind::clear), 1);
  EXPECT_EQ(s.script->calls.back().kind, Call::Kind::clear);
  EXPECT_EQ(s.state().live, session::LiveState{session::live::Idle{}});
  EXPECT_FALSE(s.state().suspended);
}

TEST(SessionTask, QuickLocationParksTheRouteAndResumeContinuesIt) {
  SessionHarness s;
  s.start();
  s.settle();
  s.send(request::StartRoute{route_of(10)});
  s.advance(2s);
  // After two seconds the route is at latitude 2, and that is the state that gets parked.
  s.send(set_location(-33.9, 151.2));
  s.settle();
  auto state = s.state();
  EXPECT_EQ(state.live, quick(-33.9, 151.2));
  ASSERT_TRUE(state.suspended);
  EXPECT_EQ(state.suspended->fix.coordinate.latitude, 2.0);

  const auto sent = s.script->calls.size();
  s.advance(3s);  // no ticks while a quick location is live
  EXPECT_EQ(s.script->calls.size(), sent);

  // Resume makes the parked route live again. Its first call lands at index sent, because nothing
  // was sent while it was parked.
  s.send(request::Resume{});
  s.settle();
  EXPECT_EQ(s.script->calls[sent].latitude, 2.0);  // the route's last fix
  state = s.state();
  EXPECT_TRUE(std::holds_alternative<session::live::Route>(state.live));
  EXPECT_FALSE(state.suspended);
}

TEST(SessionTask, SilentHeartbeatLeavesReadyWithoutARequest) {
  SessionHarness s;
  s.start();
  s.settle();
  auto reply = s.send(set_location(5, 5));
  s.settle();
  ASSERT_TRUE(*reply && **reply);
  // heartbeat_silent stops the heartbeat's answers with no request pending, so the failure must
  // come from the drive phase.
  s.script->heartbeat_silent = true;
  // The first wait for a Marco is 15 seconds; nothing is asked of the session meanwhile.
  s.advance(16s);
  ASSERT_FALSE(s.observer->failures.empty());
  const auto& failure = s.observer->failures.front();
  EXPECT_EQ(failure.phase, FailurePhase::drive);
  EXPECT_EQ(failure.code, "tunnel_failed");
  EXPECT_EQ(failure.kind, "retrying");
  EXPECT_EQ(s.observer->started.back(), ConnectTrigger::transient_failure);
  // The reconnection re-sent the quick location.
  EXPECT_EQ(s.script->latitudes(), (std::vector{5.0, 5.0}));
}

TEST(SessionTask, SilentHeartbeatIsNoticedAfterTheNextTick) {
  SessionHarness s;
  s.start();
  s.settle();
  // A 100-point route keeps ticks coming. The 17 s allows for the heartbeat's 15 s wait plus the
  // tick after it.
  s.send(request::StartRoute{route_of(100)});
  s.settle();
  s.script->heartbeat_silent = true;
  s.advance(17s);
  ASSERT_FALSE(s.observer->failures.empty());
  EXPECT_EQ(s.observer->failures.back().phase, FailurePhase::drive);
  EXPECT_EQ(s.observer->failures.back().code, "tunnel_failed");
}

// While a route plays, the wait for the next tick ends at once for a request and for a
// heartbeat that ended, not only at the tick.
TEST(SessionTask, RequestWhileARoutePlaysIsServedBeforeTheNextTick) {
  SessionHarness s;
  s.start();
  s.settle();
  s.send(request::StartRoute{route_of(100)});
  s.settle();
  // Sent just after the route starts, well before the next tick, and answered by one settle with
  // no clock movement, so the request cut the tick wait short.
  auto reply = s.send(request::Suspend{});
  s.settle();
  ASSERT_TRUE(*reply && **reply);
  EXPECT_TRUE(s.state().suspended);
}

TEST(SessionTask, HeartbeatEndingWhileARoutePlaysIsNoticedBeforeTheNextTick) {
  SessionHarness s;
  s.script->heartbeat_scripted = true;
  s.start();
  s.settle();
  s.send(request::StartRoute{route_of(100)});
  s.settle();
  ASSERT_TRUE(s.link_is<link::Ready>());
  // The heartbeat's connection ends; the next connection's heartbeat gets a channel of its own.
  auto ended = std::exchange(s.script->heartbeat_messages,
                             std::make_shared<base::Channel<WireResult<HeartbeatMessage>>>(16));
  // Closing the swapped-out channel and only settling, with no time passing, must still give a
  // drive failure, so the route's tick wait ended on the heartbeat.
  ended->close();
  s.settle();
  ASSERT_FALSE(s.observer->failures.empty());
  EXPECT_EQ(s.observer->failures.back().phase, FailurePhase::drive);
  EXPECT_EQ(s.observer->failures.back().code, "tunnel_failed");
}

TEST(SessionTask, StuckPhoneEndsInATransientFailureWithinTheBound) {
  SessionHarness s;
  s.start();
  s.settle();
  // phone_stuck leaves calls unanswered. The reply is still empty at 14 s and filled by 15 s, and
  // the failure counts as transient, so a reconnection starts.
  s.script->phone_stuck = true;
  auto reply = s.send(set_location(1, 1));
  s.advance(14s);
  EXPECT_FALSE(*reply);
  s.advance(1s);
  ASSERT_TRUE(*reply);
  EXPECT_EQ(error_code(**reply), "device_error");
  EXPECT_EQ(s.observer->failures.back().kind, "retrying");
  EXPECT_EQ(s.observer->started.back(), ConnectTrigger::transient_failure);
}

TEST(SessionTask, StuckPhoneDuringARouteTickIsBoundedToo) {
  SessionHarness s;
  s.start();
  s.settle();
  s.send(request::StartRoute{route_of(100)});
  s.advance(2s);
  // Stuck after two seconds of ticking, a tick's own call hangs; 20 s is enough for the bound to
  // end it as a drive failure with device_error.
  s.script->phone_stuck = true;
  s.advance(20s);
  ASSERT_FALSE(s.observer->failures.empty());
  EXPECT_EQ(s.observer->failures.back().phase, FailurePhase::drive);
  EXPECT_EQ(s.observer->failures.back().code, "device_error");
}

TEST(SessionTask, LocationChannelRefusalIsAFault) {
  SessionHarness s;
  // A refused location channel faults the link, and the failure record keeps step 16 with the
  // error's text as its detail.
  s.script->channel_open_error = PhonewireError::unexpected_response("unexpected response");
  s.start();
  s.settle();
  ASSERT_TRUE(s.link_is<link::Fault>());
  EXPECT_EQ(std::get<link::Fault>(s.link()).reason.kind, "device_error");
  EXPECT_EQ(s.observer->failures.back().record.step, 16);
  EXPECT_EQ(s.observer->failures.back().record.detail, "UnexpectedResponse(\"unexpected response\")");
}

TEST(SessionTask, ClearOnConnectClearsThenReassertsTheQuickLocation) {
  SessionHarness s;
  // The calls below show that clear_on_connect clears the phone on each connection before the
  // remembered quick location is sent again, so the Reconnect repeats both the clear and the
  // simulate.
  s.config.clear_on_connect = true;
  s.start();
  s.settle();
  s.send(set_location(7, 8));
  s.send(request::Reconnect{});
  s.settle();
  std::vector<std::pair<Call::Kind, double>> calls;
  for (const auto& c : s.script->calls) calls.emplace_back(c.kind, c.latitude);
  EXPECT_EQ(calls, (std::vector<std::pair<Call::Kind, double>>{
                       {Call::Kind::clear, 0}, {Call::Kind::simulate, 7}, {Call::Kind::clear, 0}, {Call::Kind::simulate, 7}}));
}

TEST(SessionTask, ShutdownClearsOnlyALiveLocation) {
  // Each case starts a route, optionally parks it, then shuts down. A clear is expected only when
  // clear_on_quit is set and a route is still live, so a parked route alone sends none.
  const struct {
    const char* name;
    bool clear_on_quit;
    bool park_route;
    int clears;
  } cases[] = {
      {"live route, clear on quit", true, false, 1},
      {"only a suspended route", true, true, 0},
      {"clear on quit off", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness s;
    s.config.clear_on_quit = c.clear_on_quit;
    s.start();
    s.settle();
    s.send(request::StartRoute{route_of(10)});
    if (c.park_route) s.send(request::Suspend{});
    s.settle();
    auto reply = s.send(request::Shutdown{});
    s.settle();
    ASSERT_TRUE(*reply && **reply);
    EXPECT_EQ(s.script->count(Call::Kind::clear), c.clears);
    EXPECT_TRUE(s.link_is<link::Closed>());
  }
}

TEST(SessionTask, DroppingEveryHandleEndsTheSessionWithoutClearing) {
  SessionHarness s;
  s.start();
  s.settle();
  s.send(set_location(3, 4));
  s.settle();
  // The watcher is taken before the last handle goes, because the state can only be read through
  // it afterwards. Dropping the handle ends the session without a Shutdown, so nothing is cleared
  // and no tunnel stays alive.
  auto watcher = s.handle->watch_state();
  s.handle.reset();
  s.settle();
  EXPECT_EQ(s.script->count(Call::Kind::clear), 0);
  EXPECT_TRUE(std::holds_alternative<link::Closed>(watcher.borrow().link));
  EXPECT_EQ(s.script->tunnels_alive, 0);
}

TEST(SessionTask, RequestsFromTwoHandlesAreServedInChannelOrder) {
  SessionHarness s;
  s.start();
  s.settle();
  // A copy of the handle is a second sender on the same session, and requests from both are served
  // in the order they were sent.
  const auto other = *s.handle;
  auto first = s.send(set_location(1, 0));
  auto second = s.send(set_location(2, 0), other);
  auto third = s.send(set_location(3, 0));
  s.settle();
  ASSERT_TRUE(*first && *second && *third);
  EXPECT_EQ(s.script->latitudes(), (std::vector{1.0, 2.0, 3.0}));
}

TEST(SessionTask, FullRequestChannelMakesSendersWaitInsteadOfRefusing) {
  SessionHarness s;
  s.start();
  s.settle();
  // With the phone stuck, the first request holds the session. The forty Suspend requests then
  // wait to be queued rather than being refused, so all their slots stay empty.
  s.script->phone_stuck = true;
  auto stuck = s.send(set_location(1, 1));
  std::vector<SessionHarness::Reply> replies;
  for (int i = 0; i < 40; ++i) replies.push_back(s.send(request::Suspend{}));
  s.settle();
  for (const auto& r : replies) EXPECT_FALSE(*r);
  s.script->phone_stuck = false;
  // Unsticking the phone does not answer the call already stuck: it ends at the 15 s bound with an
  // error, and after it every waiting Suspend succeeds.
  s.advance(15s);
  ASSERT_TRUE(*stuck);
  EXPECT_FALSE(**stuck);
  for (const auto& r : replies) {
    ASSERT_TRUE(*r);
    EXPECT_TRUE(**r);
  }
}

TEST(SessionTask, WatchersSeeEveryPublishAndTheEnd) {
  SessionHarness s;
  s.start();
  // Watching before the first settle means the count includes the pipeline's own publishes.
  auto watcher = s.handle->watch_state();
  int changes = 0;
  bool ended = false;
  asio::co_spawn(
      s.io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          const bool changed = co_await watcher.changed();
          if (!changed) break;
          ++changes;
        }
        ended = true;
      },
      asio::detached);
  s.settle();
  EXPECT_GT(changes, 0);
  // Shutdown closes the state, so changed() returns false and the loop ends, while the final
  // Closed state stays readable through the handle.
  s.send(request::Shutdown{});
  s.settle();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(std::holds_alternative<link::Closed>(s.handle->session_state().link));
}

}  // namespace
}  // namespace korvane::core::testing
