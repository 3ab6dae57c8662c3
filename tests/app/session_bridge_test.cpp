// The session state forwarder, its usage counts, and the device watcher on a virtual clock.
#include <gtest/gtest.h>

#include "app/host/app_host.hpp"
#include "app/host/recording_event_sink.hpp"
#include "app/sessions/device_watcher.hpp"
#include "app/sessions/session_forwarder.hpp"
#include "app/sessions/session_usage.hpp"
#include "app/state/session_shutdown.hpp"
#include "fakes.hpp"
#include "session_fakes.hpp"

namespace korvane::app {
namespace {

using testing::eventually;
using testing::RecordingNeighbours;
using testing::ScriptedSession;
namespace link = core::session::link;
namespace live = core::session::live;
using core::session::SessionState;

// Fixture that starts an AppHost whose events go to a recording sink and whose time runs on a
// virtual clock, so tests read emitted envelopes by name and release the device watcher's pauses
// by hand.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    host.start();
    // AppState is fetched from the app's shared registry only after start(), and every helper
    // below goes through this pointer.
    state = host.app()->shared().get<AppState>();
  }

  // Keeps only the recorded events with the given name, in the order they were emitted.
  std::vector<RecordingEventSink::Event> events(std::string_view name) const {
    std::vector<RecordingEventSink::Event> found;
    for (auto& event : sink->events()) {
      if (event.name == name) found.push_back(std::move(event));
    }
    return found;
  }
  std::vector<std::string> payloads() const {
    std::vector<std::string> found;
    // Each entry is the event name, a space, then its payload, in emission order, so a test can
    // check how the two event kinds interleave.
    for (auto& event : sink->events()) found.push_back(event.name + " " + event.payload);
    return found;
  }

  // A session with its forwarder, stored in the state as `open_session` stores it.
  std::unique_ptr<ScriptedSession> open(const std::string& udid, core::session::LinkState link = link::Ready{}) {
    auto session = std::make_unique<ScriptedSession>(host.app()->runtime(), std::move(link));
    // Epochs come from the state's counter in opening order: the first session opened in a test
    // gets 1 and the next 2, as the detached envelopes in the watcher tests show.
    const auto epoch = state->next_epoch();
    auto entry = session->entry(udid, epoch);
    entry.forwarder = forward_session_state(host.app(), epoch, udid, entry.handle);
    state->insert_session(std::move(entry));
    return session;
  }

  void advance_after_pass(std::size_t listings) {
    // Waits until exactly `listings` passes have run and the watcher is the clock's one sleeper,
    // so the advance ends the pause that follows that pass rather than racing it.
    ASSERT_TRUE(eventually([&] { return neighbours.listings() == listings && clock->sleepers() == 1; }));
    clock->advance(device_watch_pause);
  }

  RecordingNeighbours neighbours;
  std::shared_ptr<RecordingEventSink> sink = std::make_shared<RecordingEventSink>();
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  // Three workers and one blocking thread; the sink and clock are shared with the fixture so tests
  // can inspect and drive them.
  AppHost host{neighbours, {.workers = 3, .blocking_threads = 1, .events = sink, .clock = clock}};
  std::shared_ptr<AppState> state;
};

// A supported phone row where only the udid and transport vary; the other fields are fixed.
core::device::DeviceRow row(std::string udid, core::device::Transport transport = core::device::Transport::usb) {
  return core::device::DeviceRow{.udid = std::move(udid), .name = "iPhone", .model = "iPhone 15",
                                 .version = {{18, 1}, "18.1"}, .transport = transport, .supported = true};
}

TEST_F(Bridge, AnUnchangedSessionSendsOneAttachedEnvelopeThenTheDetachedOneAtItsEnd) {
  auto session = open("A", link::Connecting{});
  // The first envelope is the attached one carrying the initial Connecting link.
  ASSERT_TRUE(eventually([&] { return events("session://state").size() == 1; }));

  // The next envelope is the changed state's: nothing came for the unchanged one in between.
  SessionState ready;
  ready.link = link::Ready{};
  session->publish(ready);
  ASSERT_TRUE(eventually([&] { return events("session://state").size() >= 2; }));
  EXPECT_EQ(events("session://state")[1].payload,
            R"({"attached":true,"udid":"A","epoch":1,"state":{"link":{"link":"ready"},)"
            R"("live":{"source":"idle"},"suspended":null}})");
  EXPECT_TRUE(host.app()->shared().get<KnownDevices>()->is_known("A")) << "remembered at its first ready link";

  // end() closes the request channel; the scripted task then publishes a Closed link and closes
  // its state cell, which gives the closed envelope and then the detached one.
  session->end();
  ASSERT_TRUE(eventually([&] { return events("session://state").size() >= 4; }));
  const auto sent = events("session://state");
  // Exactly four: connecting, ready, closed, detached.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].payload, R"({"attached":true,"udid":"A","epoch":1,"state":{"link":{"link":"closed"},)"
                             R"("live":{"source":"idle"},"suspended":null}})");
  EXPECT_EQ(sent[3].payload, R"({"attached":false,"udid":"A","epoch":1,"state":null})");
  // The virtual clock never moved while A was connected, so its one duration count is 0.
  EXPECT_EQ(neighbours.counts(), std::vector<std::string>{"duration 0"});
}

TEST_F(Bridge, ClosingASessionSilencesItsForwarderFirst) {
  auto session = open("A");
  ASSERT_TRUE(eventually([&] { return events("session://state").size() == 1; }));
  // take_session removes A's entry from the state before it is shut down.
  auto entry = state->take_session("A");
  ASSERT_TRUE(entry);
  // The forwarder handle is copied out before the entry is moved into shutdown_session.
  const base::TaskHandle forwarder = entry->forwarder;
  // run_to_end spawns the shutdown on the runtime and waits up to five seconds of real time for
  // it.
  ASSERT_TRUE(testing::run_to_end(host.app()->runtime(), shutdown_session(std::move(*entry))));
  ASSERT_TRUE(eventually([&] { return session->finished(); }));
  // Only the forwarder sends envelopes: once it has ended, none can come.
  ASSERT_TRUE(eventually([&] { return forwarder.finished(); }));
  // Only the attached envelope sent at opening is there.
  EXPECT_EQ(events("session://state").size(), 1u) << "neither the closed link nor a detached envelope";
}

TEST(SessionUsage, CountsTheTransitionsOfThePublishedStates) {
  std::vector<std::string> counted;
  const CountMetric count = [&](std::string_view metric, std::uint64_t amount) {
    counted.push_back(std::string(metric) + " " + std::to_string(amount));
  };
  SessionTracker tracker;
  const base::MonoTime now{};
  auto with_link = [](core::session::LinkState l) {
    SessionState s;
    s.link = std::move(l);
    return s;
  };
  const core::device::ErrorReason reason{"device_gone", "gone", "plug", true};
  // Trace: the first Ready counts nothing; Retrying then Ready counts one reconnect; Fault counts
  // one error; the repeated Fault counts nothing; Ready after it counts another reconnect.
  for (const auto& l : std::vector<core::session::LinkState>{link::Ready{}, link::Retrying{1, 3, reason}, link::Ready{},
                                                             link::Fault{reason}, link::Fault{reason}, link::Ready{}}) {
    track_session_analytics(tracker, with_link(l), now, count);
  }
  EXPECT_EQ(counted, (std::vector<std::string>{"reconnects 1", "errors 1", "reconnects 1"}));
  // The last link is Ready, so the tracker holds a connected-since time.
  EXPECT_TRUE(tracker.connected_since);

  counted.clear();
  auto route = [](double elapsed, bool finished) {
    SessionState s;
    s.link = link::Ready{};
    core::session::RouteStatus status;
    status.elapsed_secs = elapsed;
    status.finished = finished;
    s.live = live::Route{status};
    return s;
  };
  SessionState quick;
  quick.link = link::Ready{};
  quick.live = live::Quick{{1, 2}};
  // Trace: quick counts one activation; route elapsed 0.4 and 0.9 stay within second 0 and count
  // nothing; 1.3 enters second 1 and 2.95 enters second 2, each counting one active second; the
  // finished 2.95 also counts a completion; the last quick counts another activation.
  for (const auto& s : {quick, route(0.4, false), route(0.9, false), route(1.3, false), route(2.95, true), quick}) {
    track_session_analytics(tracker, s, now, count);
  }
  EXPECT_EQ(counted, (std::vector<std::string>{"quick_activations 1", "route_active_seconds 1", "route_active_seconds 1",
                                               "route_completions 1", "quick_activations 1"}));
  SessionState parked = route(0, false);
  // A state with suspended set counts one suspend and nothing else, even though its live route
  // follows a quick state.
  parked.suspended = core::session::RouteStatus{};
  counted.clear();
  track_session_analytics(tracker, parked, now, count);
  EXPECT_EQ(counted, std::vector<std::string>{"suspends 1"});
}

TEST_F(Bridge, TheWatchersFirstPassEmitsAndAnUnchangedListOnlyOnce) {
  start_device_watch(host.app());
  advance_after_pass(1);
  advance_after_pass(2);
  ASSERT_TRUE(eventually([&] { return neighbours.listings() == 3; }));
  EXPECT_EQ(payloads(), std::vector<std::string>{R"(devices://changed {"devices":[],"error":null})"});

  // A change in the listing's error alone is a change.
  neighbours.queue_listing(core::device::DeviceList{{}, core::device::ErrorReason{"muxd_unavailable", "m", "h", false}});
  advance_after_pass(3);
  ASSERT_TRUE(eventually([&] { return events("devices://changed").size() == 2; }));

  // A restarted watcher remembers nothing.
  start_device_watch(host.app());
  // Starting the watcher again emits at once for a list identical to the last one emitted.
  ASSERT_TRUE(eventually([&] { return events("devices://changed").size() == 3; }));
  EXPECT_TRUE(state->watching());
  // Clearing the watch handle makes watching() report false.
  state->set_watch(std::nullopt);
  EXPECT_FALSE(state->watching());
}

TEST_F(Bridge, TheWatcherEndsTheSessionsOfPhonesNoLongerOnTheCable) {
  auto gone = open("A");
  auto network = open("B");
  auto twice = open("C");
  auto locked = open("D");
  ASSERT_TRUE(eventually([&] { return events("session://state").size() == 4; }));
  auto locked_row = row("D");
  // D stays listed over usb but is marked locked.
  locked_row.unavailable = core::device::DeviceUnavailable::locked;
  // A failed listing ends nothing.
  neighbours.queue_listing(core::device::DeviceList{{}, core::device::ErrorReason{"muxd_unavailable", "m", "h", false}});
  // The second pass sees B only over the network, C on both transports and D locked; A is missing.
  neighbours.queue_listing(core::device::DeviceList{
      {row("B", core::device::Transport::network), row("C"), row("C", core::device::Transport::network), locked_row},
      std::nullopt});
  start_device_watch(host.app());
  ASSERT_TRUE(eventually([&] { return neighbours.listings() == 1 && clock->sleepers() == 1; }));
  EXPECT_EQ(state->sessions().size(), 4u);
  // The advance releases the second pass, which ends A (absent) and B (network only) and keeps C
  // and D, both still listed over usb.
  clock->advance(device_watch_pause);
  ASSERT_TRUE(eventually([&] { return state->sessions().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return events("session://state").size() == 6; }));

  const auto sent = payloads();
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[5].rfind("devices://changed", 0), 0u) << "the list comes first";
  EXPECT_EQ(sent[6], R"(session://state {"attached":false,"udid":"A","epoch":1,"state":null})");
  EXPECT_EQ(sent[7], R"(session://state {"attached":false,"udid":"B","epoch":2,"state":null})");
  EXPECT_EQ(gone->requests(), std::vector<std::string>{"shutdown"});
  EXPECT_EQ(network->requests(), std::vector<std::string>{"shutdown"});
  EXPECT_TRUE(twice->requests().empty());
  EXPECT_TRUE(locked->requests().empty());
  // The device list keeps all four rows, C twice.
  EXPECT_EQ(state->devices().size(), 4u);
}

TEST_F(Bridge, ANewerSessionOfAGonePhoneSurvivesTheWatcher) {
  auto first = open("A");
  auto old_b = open("B");
  // A holds its requests, so its shutdown stays pending while B is replaced.
  first->hold();
  // An empty listing marks both A and B as gone.
  neighbours.queue_listing(core::device::DeviceList{});
  start_device_watch(host.app());
  // While the watcher waits for A to shut down, B is opened again.
  ASSERT_TRUE(eventually([&] { return first->requests().size() == 1; }));
  // The new B session has no forwarder, so it sends no envelopes here.
  auto new_b = std::make_unique<ScriptedSession>(host.app()->runtime(), link::Ready{});
  auto replaced = state->insert_session(new_b->entry("B", state->next_epoch()));
  // A truthy result is the old B entry that the insert replaced.
  ASSERT_TRUE(replaced);
  first->release();
  // The pass has ended once the watcher sleeps until the next one.
  ASSERT_TRUE(eventually([&] { return state->sessions().size() == 1 && clock->sleepers() == 1; }));
  ASSERT_EQ(state->sessions().size(), 1u);
  // A had epoch 1, the old B 2 and the new B 3: the entry left is the new one, and it got no
  // shutdown request.
  EXPECT_EQ(state->sessions().front().epoch, 3u);
  EXPECT_TRUE(new_b->requests().empty());
  // B's new session publishes its own envelope when it likes; A's last word is its detachment.
  std::vector<std::string> about_a;
  for (const auto& event : events("session://state")) {
    if (event.payload.find(R"("udid":"A")") != std::string::npos) about_a.push_back(event.payload);
  }
  ASSERT_FALSE(about_a.empty());
  EXPECT_EQ(about_a.back(), R"({"attached":false,"udid":"A","epoch":1,"state":null})");
}

// A phone replugged and connected while a listing that missed it ran keeps its fresh session.
TEST_F(Bridge, ASessionOpenedDuringTheListingSurvivesIt) {
  auto old = open("A");
  std::unique_ptr<ScriptedSession> fresh;
  neighbours.while_listing = [&] {
    // The guard opens B on the first listing only, inserting it while the listing that leaves it
    // out is still running.
    if (!fresh) fresh = open("B");
  };
  neighbours.queue_listing(core::device::DeviceList{});
  start_device_watch(host.app());
  ASSERT_TRUE(eventually([&] { return neighbours.listings() == 1 && clock->sleepers() == 1; }));
  ASSERT_TRUE(eventually([&] { return state->sessions().size() == 1; }));
  EXPECT_EQ(state->sessions().front().udid, "B");
  EXPECT_EQ(old->requests(), std::vector<std::string>{"shutdown"});
  EXPECT_TRUE(fresh->requests().empty());
  state->set_watch(std::nullopt);
}

TEST_F(Bridge, DevicesWatchingTurnsFalseOnceTheWatcherHasEnded) {
  // The spawned watcher returns at once, so watching() turns false once its task has finished,
  // without set_watch being called again.
  state->set_watch(host.app()->runtime().spawn([]() -> asio::awaitable<void> { co_return; }, "short watcher"));
  EXPECT_TRUE(eventually([&] { return !state->watching(); }));
  // The devices_watching command answers the JSON literal false.
  EXPECT_EQ(host.call("devices_watching", nlohmann::json::object()).json, "false");
}

}  // namespace
}  // namespace korvane::app
