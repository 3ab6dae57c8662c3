// The session commands' request path and control commands, against scripted sessions.
#include <gtest/gtest.h>

#include <future>

#include "app/commands/session_commands.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/host/app_host.hpp"
#include "fakes.hpp"
#include "session_fakes.hpp"

namespace korvane::app {
namespace {

using testing::eventually;
using testing::RecordingNeighbours;
using testing::RecordingObserver;
using testing::ScriptedSession;
namespace link = core::session::link;
using core::device::DeviceError;

// The exact error JSON a command answers when no session can take the request; several tests
// compare against it.
const std::string session_closed_text =
    R"({"kind":"session_closed","message":"The device session stopped.","hint":"Reconnect the device.","transient":false})";

// A link that is down for a locked phone: Fault when fault is true, Blocked otherwise; the
// reconnect tests treat both as down.
core::session::LinkState failed_link(bool fault) {
  core::device::ErrorReason reason{"device_locked", "The iPhone is locked.", "Unlock it.", false};
  if (fault) return link::Fault{reason};
  return link::Blocked{reason};
}

// Fixture with a started AppHost and no event sink or clock, whose sessions are inserted without a
// forwarder.
class SessionRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    host.start();
    state = host.app()->shared().get<AppState>();
  }

  std::unique_ptr<ScriptedSession> open(const std::string& udid, core::session::LinkState link,
                                        std::shared_ptr<core::session::SessionObserver> observer = nullptr) {
    auto session = std::make_unique<ScriptedSession>(host.app()->runtime(), std::move(link), std::move(observer));
    // insert_session returns nothing when no entry for that udid existed; each test opens a udid
    // only once through this helper.
    EXPECT_FALSE(state->insert_session(session->entry(udid, state->next_epoch())));
    return session;
  }

  // Starts a call without waiting for its answer.
  std::future<Answer> start(std::string name, nlohmann::json arguments = nlohmann::json::object()) {
    // The promise is shared with the reply callback, so the future can be checked for a timeout
    // while the call is still pending.
    auto answered = std::make_shared<std::promise<Answer>>();
    auto answer = answered->get_future();
    dispatch_call(host.app(), Call{std::move(name), std::move(arguments),
                                   Reply([answered](Answer a) { answered->set_value(std::move(a)); })});
    return answer;
  }

  Answer call(std::string name, nlohmann::json arguments = nlohmann::json::object()) {
    return host.call(name, std::move(arguments));
  }

  // Reads the error kind from an answer's JSON, or an empty string if it has none.
  static std::string kind_of(const Answer& answer) { return nlohmann::json::parse(answer.json).value("kind", ""); }

  RecordingNeighbours neighbours;
  AppHost host{neighbours, {.workers = 3, .blocking_threads = 1}};
  std::shared_ptr<AppState> state;
};

const nlohmann::json valid_point = nlohmann::json::parse(R"({"at":{"latitude":48.85,"longitude":2.29}})");

TEST_F(SessionRequests, WithoutASessionTheCommandsRejectAndReportOnce) {
  // Each of the three no-argument commands answers session_closed with ok false.
  for (const char* name : {"deactivate", "suspend", "resume"}) {
    const Answer answer = call(name);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, session_closed_text) << name;
  }
  EXPECT_EQ(call("set_location", valid_point).json, session_closed_text);
  // One report per rejected call, four in all, and no usage count.
  EXPECT_EQ(neighbours.reports(), std::vector<std::string>(4, "closed - - session_closed"));
  EXPECT_TRUE(neighbours.counts().empty());
}

TEST_F(SessionRequests, CoordinatesAreCheckedBeforeAnySessionIsAsked) {
  auto session = open("A", link::Ready{});
  // Bounds are inclusive; when both latitude and longitude are out, as in the third case, only the
  // latitude is named.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"latitude":90.5,"longitude":0})", "latitude 90.5 is outside -90..=90"},
      {R"({"latitude":0,"longitude":180.25})", "longitude 180.25 is outside -180..=180"},
      {R"({"latitude":95,"longitude":200})", "latitude 95 is outside -90..=90"},
      {R"({"latitude":91,"longitude":0})", "latitude 91 is outside -90..=90"},
  };
  for (const auto& [at, text] : cases) {
    const Answer answer = call("set_location", {{"at", nlohmann::json::parse(at)}});
    EXPECT_EQ(answer.json, std::string(R"({"kind":"invalid_coordinate","message":"That coordinate is out of range: )") +
                               text + R"(","hint":"Pick a point on the map.","transient":false})");
  }
  // None of the bad coordinates reached the session.
  EXPECT_TRUE(session->requests().empty());
  // Exactly 90 latitude and -180 longitude are accepted.
  EXPECT_TRUE(call("set_location", {{"at", {{"latitude", 90}, {"longitude", -180}}}}).ok);
}

TEST_F(SessionRequests, SettledSessionsAreAwaitedAndConnectingOnesServedLater) {
  auto ready = open("A", link::Ready{});
  auto connecting = open("B", link::Connecting{});
  connecting->hold();
  // The call returns once the Ready session has answered, even though the Connecting one is still
  // holding the request.
  const Answer answer = call("set_location", valid_point);
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(ready->served(), 1u);
  EXPECT_TRUE(eventually([&] { return connecting->requests().size() == 1; }));
  EXPECT_EQ(connecting->served(), 0u) << "the connecting session still holds the request";
  // B's answer will be a tunnel failure once it is released.
  connecting->answer_with(DeviceError{core::device::TunnelFailed{phonewire::PhonewireError::Kind::Timeout}});
  connecting->release();
  EXPECT_TRUE(eventually([&] { return connecting->served() == 1; }));
  // The call counted one location change; B's later failure adds nothing.
  EXPECT_EQ(neighbours.counts(), std::vector<std::string>{"location_changes 1"});
  EXPECT_TRUE(neighbours.reports().empty()) << "the connecting session's answer is dropped";
}

TEST_F(SessionRequests, OnlyConnectingSessionsAreAllAwaited) {
  auto first = open("A", link::Connecting{});
  auto second = open("B", link::Retrying{1, 3, {}});
  first->hold();
  auto answer = start("deactivate");
  // The Retrying session answers first, but with A held the answer is still pending after 100 ms.
  EXPECT_TRUE(eventually([&] { return second->served() == 1; }));
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  first->release();
  // Once A is released, deactivate answers null.
  EXPECT_EQ(answer.get().json, "null");
}

TEST_F(SessionRequests, TheFirstFailureInListOrderIsTheAnswer) {
  auto first = open("A", link::Ready{});
  auto second = open("B", failed_link(true));
  first->hold();
  // A is held and will fail with device_gone; B fails at once with a tunnel timeout.
  first->answer_with(DeviceError{core::device::DeviceGone{"A"}});
  second->answer_with(DeviceError{core::device::TunnelFailed{phonewire::PhonewireError::Kind::Timeout}});
  auto answer = start("resume");
  EXPECT_TRUE(eventually([&] { return second->served() == 1; })) << "the later session fails first";
  first->release();
  const Answer rejected = answer.get();
  EXPECT_FALSE(rejected.ok);
  // B failed earlier in time, yet A comes first in the session list, so A's device_gone is the
  // answer.
  EXPECT_EQ(kind_of(rejected), "device_gone");
  // The failure is not reported through the neighbours.
  EXPECT_TRUE(neighbours.reports().empty());
}

TEST_F(SessionRequests, ASessionWhoseTaskEndedAnswersSessionClosedWithOneReport) {
  auto hook = std::make_shared<RecordingObserver>();
  auto ended = open("A", link::Ready{}, hook);
  ended->end();
  ASSERT_TRUE(eventually([&] { return ended->finished(); }));
  const Answer answer = call("suspend");
  EXPECT_EQ(answer.json, session_closed_text);
  // The session's own hook receives the one closed-phase failure.
  EXPECT_EQ(hook->phases(), std::vector<core::session::FailurePhase>{core::session::FailurePhase::closed});
  EXPECT_TRUE(neighbours.reports().empty()) << "the session's own hook files the one report";
}

// The application cancels a request when it restarts the watcher or closes; that is no failure.
TEST_F(SessionRequests, ARequestTheApplicationCancelsFilesNothing) {
  auto hook = std::make_shared<RecordingObserver>();
  auto session = open("A", link::Ready{}, hook);
  session->hold();
  // The handle is copied out of A's entry so the request runs outside any command.
  auto handle = state->session("A")->handle;
  auto request = host.app()->runtime().spawn(
      [handle]() mutable -> asio::awaitable<void> { (void)co_await handle.suspend(); }, "cancelled request");
  ASSERT_TRUE(eventually([&] { return session->requests().size() == 1; }));
  // The request is cancelled while A still holds it.
  request.cancel();
  ASSERT_TRUE(eventually([&] { return request.finished(); }));
  EXPECT_TRUE(hook->phases().empty());
  EXPECT_TRUE(neighbours.reports().empty());
}

TEST_F(SessionRequests, ReconnectReachesTheNamedSessionOrEverySessionThatIsDown) {
  auto ready = open("A", link::Ready{});
  auto fault = open("B", failed_link(true));
  auto blocked = open("C", failed_link(false));
  // A null udid reaches every session whose link is down, the Fault B and the Blocked C, but not
  // the Ready A.
  EXPECT_EQ(call("reconnect", {{"udid", nullptr}}).json, "null");
  EXPECT_TRUE(ready->requests().empty());
  EXPECT_EQ(fault->requests(), std::vector<std::string>{"reconnect"});
  EXPECT_EQ(blocked->requests(), std::vector<std::string>{"reconnect"});

  // Naming A reaches it even though its link is Ready.
  EXPECT_EQ(call("reconnect", {{"udid", "A"}}).json, "null");
  EXPECT_EQ(ready->requests(), std::vector<std::string>{"reconnect"});
  // An unknown udid answers session_closed and files one report naming Z.
  EXPECT_EQ(call("reconnect", {{"udid", "Z"}}).json, session_closed_text);
  EXPECT_EQ(neighbours.reports(), std::vector<std::string>{"closed - Z session_closed"});
}

TEST_F(SessionRequests, ReconnectWithNothingDownTouchesNoSession) {
  auto ready = open("A", link::Ready{});
  auto connecting = open("B", link::Connecting{});
  // Neither Ready nor Connecting counts as down, so nothing is sent and the call answers
  // session_closed with one report.
  EXPECT_EQ(call("reconnect").json, session_closed_text);
  EXPECT_TRUE(ready->requests().empty());
  EXPECT_TRUE(connecting->requests().empty());
  EXPECT_EQ(neighbours.reports(), std::vector<std::string>{"closed - - session_closed"});
}

TEST_F(SessionRequests, ResetReachesTheOpenSessionsOrOnlyTheNamedOne) {
  auto first = open("A", link::Ready{});
  auto second = open("B", link::Ready{});
  // Naming B reaches B only.
  EXPECT_EQ(call("reset", {{"udid", "B"}}).json, "null");
  EXPECT_TRUE(first->requests().empty());
  // Without a udid every open session gets a reset, so B now has two.
  EXPECT_EQ(call("reset").json, "null");
  EXPECT_EQ(first->requests(), std::vector<std::string>{"reset"});
  EXPECT_EQ(second->requests(), (std::vector<std::string>{"reset", "reset"}));
  EXPECT_EQ(neighbours.listings(), 0u) << "with sessions open nothing is listed";
}

TEST_F(SessionRequests, ResetWithoutASessionPicksTheOnlyPhone) {
  // With no session and the default empty listing, reset answers no_device.
  EXPECT_EQ(kind_of(call("reset")), "no_device");
  core::device::DeviceRow one{.udid = "A", .name = "iPhone", .version = {{18}, "18"}};
  core::device::DeviceRow two{.udid = "B", .name = "iPhone", .version = {{18}, "18"}};
  // With two phones listed and no session, reset cannot pick one.
  neighbours.queue_listing(core::device::DeviceList{{one, two}, std::nullopt});
  EXPECT_EQ(kind_of(call("reset")), "no_device_selected");
  // Each rejection is reported once, under the command name.
  EXPECT_EQ(neighbours.reports(),
            (std::vector<std::string>{"command reset - no_device", "command reset - no_device_selected"}));
}

TEST_F(SessionRequests, StartRouteGivesEverySessionItsOwnRouteAndCountsOnce) {
  std::vector<std::unique_ptr<ScriptedSession>> sessions;
  for (const char* udid : {"A", "B", "C"}) sessions.push_back(open(udid, link::Ready{}));
  const Answer answer = call("start_route", nlohmann::json::parse(
                                                R"({"plan":{"points":[[52.52,13.40],[52.53,13.40]],"mode":"cycling"}})"));
  // Each of the three sessions gets one start_route request, but the route and the cycling mode
  // are counted once per call.
  EXPECT_EQ(answer.json, "null");
  for (const auto& session : sessions) EXPECT_EQ(session->requests(), std::vector<std::string>{"start_route"});
  EXPECT_EQ(neighbours.counts(), (std::vector<std::string>{"route_starts 1", "travel_bicycle_starts 1"}));
}

TEST(RouteFromPlan, AppliesThePlansChoicesToTheModesDefaults) {
  auto plan = [](std::vector<CoordinateDto> points, std::optional<double> speed = std::nullopt) {
    RoutePlanDto dto;
    dto.points = std::move(points);
    dto.mode = TravelMode::driving;
    dto.speed_mps = speed;
    return dto;
  };
  const std::vector<CoordinateDto> line{{52.52, 13.40}, {52.53, 13.40}};
  // Driving mode: speeds at or below 0 become 0.3, 100 becomes 55, 5 is kept and no speed gives
  // 13.4 m/s.
  const std::pair<std::optional<double>, double> speeds[] = {
      {0.0, 0.3}, {-3.0, 0.3}, {100.0, 55.0}, {5.0, 5.0}, {std::nullopt, 13.4}};
  for (const auto& [given, played] : speeds) {
    auto input = route_from_plan(plan(line, given));
    ASSERT_TRUE(input);
    EXPECT_DOUBLE_EQ(input->speed_mps, played);
  }
  auto defaults = route_from_plan(plan(line));
  EXPECT_TRUE(defaults->realism);
  EXPECT_EQ(defaults->completion, core::route::EndBehaviour::stay_at_end);
  // Without a seed the route takes the hash of its points, so the same points give the same seed.
  EXPECT_EQ(defaults->seed, core::route::point_hash({{52.52, 13.40}, {52.53, 13.40}}));
  auto seeded = plan(line);
  seeded.seed = 42;
  seeded.realism = false;
  seeded.completion = EndBehaviour::ping_pong;
  auto chosen = route_from_plan(seeded);
  EXPECT_EQ(chosen->seed, 42u);
  EXPECT_FALSE(chosen->realism);
  EXPECT_EQ(chosen->completion, core::route::EndBehaviour::ping_pong);

  // Fewer than two points is too few.
  EXPECT_EQ(route_from_plan(plan({})).error().kind, "route_too_few_points");
  EXPECT_EQ(route_from_plan(plan({{1, 1}})).error().kind, "route_too_few_points");
  // Repeated points, or two points 0.000004 degrees apart, make a route of zero length.
  EXPECT_EQ(route_from_plan(plan({{1, 1}, {1, 1}, {1, 1}})).error().kind, "route_zero_length");
  EXPECT_EQ(route_from_plan(plan({{1, 1}, {1.000004, 1}})).error().kind, "route_zero_length");
  // A point out of range fails with the same coordinate message that set_location gives.
  const auto refused = route_from_plan(plan({{1, 1}, {91, 1}, {1, 1}}));
  EXPECT_EQ(refused.error().kind, "invalid_coordinate");
  EXPECT_EQ(refused.error().message, "That coordinate is out of range: latitude 91 is outside -90..=90");
}

TEST_F(SessionRequests, SnapshotAndCloseAnswerEnvelopesInListOrder) {
  auto a = open("A", link::Ready{});
  auto b = open("B", link::Connecting{});
  auto c = open("C", link::Ready{});
  // Opening A again moves it to the end.
  auto a_again = std::make_unique<ScriptedSession>(host.app()->runtime(), link::Ready{});
  auto replaced = state->insert_session(a_again->entry("A", state->next_epoch()));
  ASSERT_TRUE(replaced);
  const Answer snapshot = call("session_snapshot");
  const auto envelopes = nlohmann::json::parse(snapshot.json);
  ASSERT_EQ(envelopes.size(), 3u);
  // The envelopes follow the list order, B, C then A, and B's state shows its Connecting link.
  EXPECT_EQ(envelopes[0]["udid"], "B");
  EXPECT_EQ(envelopes[0]["state"]["link"]["link"], "connecting");
  EXPECT_EQ(envelopes[2]["udid"], "A");
  EXPECT_EQ(envelopes[2]["epoch"], 4);

  // An unknown udid closes nothing and answers an empty array.
  EXPECT_EQ(call("session_close", {{"udid", "nobody"}}).json, "[]");
  // Closing without a udid answers a detached envelope for every entry in list order and empties
  // the list.
  EXPECT_EQ(call("session_close").json,
            R"([{"attached":false,"udid":"B","epoch":2,"state":null},{"attached":false,"udid":"C","epoch":3,"state":null},)"
            R"({"attached":false,"udid":"A","epoch":4,"state":null}])");
  EXPECT_EQ(b->requests(), std::vector<std::string>{"shutdown"});
  EXPECT_EQ(a_again->requests(), std::vector<std::string>{"shutdown"});
  // The first A entry, replaced earlier, receives no shutdown from the close.
  EXPECT_TRUE(a->requests().empty()) << "the replaced entry is the caller's to shut down";
  EXPECT_EQ(call("session_snapshot").json, "[]");
}

}  // namespace
}  // namespace korvane::app
