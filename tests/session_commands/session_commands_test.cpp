// The session and device commands through the dispatcher against simulated phones: each answer
// and each "session://state" envelope, as the page receives them.
#include <gtest/gtest.h>

#include <algorithm>

#include "command_rig.hpp"

namespace korvane::testing {
namespace {

// Commands that return nothing answer with the JSON text null.
const std::string null_answer = "null";

// Two points 0.01 degrees of latitude apart on longitude 13.405. std::to_string prints six
// decimals, so 52.52 gives 52.520000 and 52.530000. At 5 m/s the roughly 1.1 km walk lasts over
// three minutes, far longer than any test waits.
Json plan_north(double latitude) {
  return Json::parse(R"({"plan":{"points":[[)" + std::to_string(latitude) + R"(,13.405],[)" +
                     std::to_string(latitude + 0.01) + R"(,13.405]],"mode":"walking","speed_mps":5,"realism":false}})");
}

// Checks both that the call succeeded and that its answer is exactly null, and prints the answer
// on failure.
void expect_null(const app::Answer& answer, std::string_view what) {
  EXPECT_TRUE(answer.ok) << what << ": " << answer.json;
  EXPECT_EQ(answer.json, null_answer) << what;
}

TEST(SessionCommands, DriveOnePhoneThroughItsWholeLife) {
  CommandRig rig(1);
  const std::string& udid = rig.udid();
  // Ticks are 200 ms, and quitting clears the location while connecting does not, so the first
  // recorded location is the one this test sends.
  ASSERT_TRUE(rig.call("config_set", Json::parse(R"({"config":{"attempts_before_fault":3,"tick_ms":200,
      "clear_on_connect":false,"clear_on_quit":true}})")).ok);

  const auto opened = rig.call("session_open", {{"udid", udid}});
  ASSERT_TRUE(opened.ok) << opened.json;
  // The answer is compared as exact text, so key order matters. The first state is still
  // connecting, at the developer_mode stage.
  EXPECT_EQ(opened.json, R"({"attached":true,"udid":")" + udid +
                             R"(","epoch":1,"state":{"link":{"link":"connecting","stage":"developer_mode"},)"
                             R"("live":{"source":"idle"},"suspended":null}})");
  ASSERT_TRUE(rig.wait_for_envelope(udid, [](const Json& e) { return link_of(e) == "ready"; }));

  expect_null(rig.call("set_location", Json::parse(R"({"at":{"latitude":48.8584,"longitude":2.2945}})")), "set_location");
  ASSERT_TRUE(rig.wait_for_envelope(udid, [](const Json& e) {
    return source_of(e) == "quick" && e["state"]["live"]["coordinate"] == Json::parse(R"({"latitude":48.8584,"longitude":2.2945})");
  }));
  // Nothing was recorded before, so one quick location gives exactly one record.
  EXPECT_EQ(rig.recorded(), 1u);

  expect_null(rig.call("start_route", plan_north(52.52)), "start_route");
  // Four records in total: the quick location plus at least three from the route.
  ASSERT_TRUE(rig.wait_for_recorded(0, 4));
  expect_null(rig.call("suspend"), "suspend");
  ASSERT_TRUE(rig.wait_for_envelope(udid, [](const Json& e) {
    return source_of(e) == "idle" && !e["state"]["suspended"].is_null();
  }));
  // The count at suspension is the baseline for showing that the suspended route adds nothing.
  const std::size_t while_suspended = rig.recorded();
  // A quick location goes out through the same session after the suspension: once the phone
  // has it, it is the only location that came since.
  expect_null(rig.call("set_location", Json::parse(R"({"at":{"latitude":48.8606,"longitude":2.3376}})")), "set_location");
  ASSERT_TRUE(rig.wait_for_envelope(udid, [](const Json& e) {
    return source_of(e) == "quick" && !e["state"]["suspended"].is_null() && e["state"]["live"]["coordinate"]["latitude"] == 48.8606;
  }));
  ASSERT_TRUE(rig.wait_for_recorded(0, while_suspended + 1));
  const auto since_suspended = rig.simulator().recorded_locations(udid);
  // Exactly one more record, and it is the quick location, so no route step slipped in while
  // suspended.
  EXPECT_EQ(since_suspended.size(), while_suspended + 1) << "a suspended route sends nothing";
  EXPECT_EQ(since_suspended.back().latitude, 48.8606);
  expect_null(rig.call("resume"), "resume");
  // Resuming must add route locations beyond the quick one.
  ASSERT_TRUE(rig.wait_for_recorded(0, while_suspended + 2));
  ASSERT_TRUE(rig.wait_for_envelope(udid, [](const Json& e) {
    return source_of(e) == "route" && e["state"]["suspended"].is_null();
  }));

  expect_null(rig.call("deactivate"), "deactivate");
  auto locations = rig.simulator().recorded_locations(udid);
  // Deactivating leaves a clear as the phone's last recorded location.
  EXPECT_EQ(locations.back().kind, phonesim::instruments::RecordedLocation::Kind::cleared);
  expect_null(rig.call("reset", {{"udid", udid}}), "reset of the open session");

  expect_null(rig.call("reconnect", {{"udid", udid}}), "reconnect");
  ASSERT_TRUE(rig.wait_for_envelope(udid, [&, seen = 0](const Json& e) mutable {
    return link_of(e) == "ready" && ++seen == 2;
  })) << "the session connects again";

  const auto closed = rig.call("session_close", {{"udid", udid}});
  EXPECT_TRUE(closed.ok);
  // The close answer lists the closed session as detached with a null state, still at epoch 1.
  EXPECT_EQ(closed.json, R"([{"attached":false,"udid":")" + udid + R"(","epoch":1,"state":null}])");
  // This count is the baseline for checking that the closed session and the later reset publish
  // nothing.
  const std::size_t after_close = rig.envelopes(udid).size();
  EXPECT_EQ(rig.call("session_snapshot").json, "[]");

  // Every envelope the session sent was attached and of its epoch.
  for (const auto& envelope : rig.envelopes(udid)) {
    // Only the close answer carried attached false. No detached envelope was recorded for the
    // close.
    EXPECT_TRUE(envelope["attached"].get<bool>());
    EXPECT_EQ(envelope["epoch"], 1);
  }
  EXPECT_EQ(rig.call("device_known", {{"udid", udid}}).json, "true");
  // A udid the app has never listed is not known.
  EXPECT_EQ(rig.call("device_known", {{"udid", "00008120-NEVERSEEN"}}).json, "false");

  // Without a session the phone is reset through a temporary session that publishes nothing.
  const std::size_t before_reset = rig.recorded();
  // A null udid with exactly one phone attached resets that phone.
  expect_null(rig.call("reset", {{"udid", nullptr}}), "reset without a session");
  EXPECT_GT(rig.recorded(), before_reset);
  EXPECT_EQ(rig.simulator().recorded_locations(udid).back().kind,
            phonesim::instruments::RecordedLocation::Kind::cleared);
  EXPECT_EQ(rig.envelopes(udid).size(), after_close);
  EXPECT_EQ(rig.call("session_snapshot").json, "[]");

  // The next session of the phone takes a higher epoch.
  const auto reopened = rig.call("session_open", {{"udid", udid}});
  ASSERT_TRUE(reopened.ok);
  // The epoch counts per phone across sessions, so this second real open gets 2.
  EXPECT_EQ(Json::parse(reopened.json)["epoch"], 2);
  const auto snapshot = Json::parse(rig.call("session_snapshot").json);
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0]["epoch"], 2);
  // By the time the next session is ready, a late envelope of the closed one would be here.
  ASSERT_TRUE(rig.wait_for_envelope(udid, [](const Json& e) { return e["epoch"] == 2 && link_of(e) == "ready"; }));
  const auto all = rig.envelopes(udid);
  // The envelopes that are not of epoch 2 must number exactly what was counted at close.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Json& e) { return e["epoch"] != 2; }),
            static_cast<std::ptrdiff_t>(after_close))
      << "a closed session's forwarder, and the reset's temporary session, send nothing more";
}

TEST(SessionCommands, OpeningAPhoneThatIsNotAttachedTakesNoEpoch) {
  CommandRig rig(1);
  // An unknown udid is refused as device_gone, and the next real open still gets epoch 1, so the
  // refusal used no epoch.
  const auto refused = rig.call("session_open", {{"udid", "00008120-NOTHERE"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(Json::parse(refused.json)["kind"], "device_gone");
  const auto opened = rig.call("session_open", {{"udid", rig.udid()}});
  ASSERT_TRUE(opened.ok);
  EXPECT_EQ(Json::parse(opened.json)["epoch"], 1);
  // Opening it again replaces the session without a detached envelope, with a higher epoch.
  const auto again = rig.call("session_open", {{"udid", rig.udid()}});
  // Replacing an open session raises the epoch to 2.
  EXPECT_EQ(Json::parse(again.json)["epoch"], 2);
  for (const auto& envelope : rig.envelopes(rig.udid())) EXPECT_TRUE(envelope["attached"].get<bool>());
}

TEST(SessionCommands, ResetWithoutAUdidNeedsExactlyOnePhone) {
  CommandRig rig(2);
  // With two phones and a null udid the reset is refused as not transient, and the list below
  // shows both phones with no error.
  const auto refused = rig.call("reset", {{"udid", nullptr}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, R"({"kind":"no_device_selected","message":"more than one device is connected",)"
                          R"("hint":"Pick the iPhone you want to reset from the device list.","transient":false})");
  const auto listed = Json::parse(rig.call("devices_list").json);
  ASSERT_EQ(listed["devices"].size(), 2u);
  EXPECT_EQ(listed["error"], nullptr);
}

// Unplugging one phone while every phone plays a route: the watcher sends the list without it,
// then one detached envelope ends its session; the other phone's route goes on.
TEST(SessionCommands, UnpluggedPhoneLosesItsSessionAndTheOthersPlayOn) {
  CommandRig rig(2);
  ASSERT_TRUE(rig.call("config_set", Json::parse(R"({"config":{"attempts_before_fault":3,"tick_ms":200,
      "clear_on_connect":false,"clear_on_quit":true}})")).ok);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(rig.call("session_open", {{"udid", rig.udid(i)}}).ok);
    ASSERT_TRUE(rig.wait_for_envelope(rig.udid(i), [](const Json& e) { return link_of(e) == "ready"; }));
  }
  // start_route has no udid, yet both phones must record three locations below, so the route plays
  // on each open session.
  expect_null(rig.call("start_route", plan_north(40.0)), "start_route");
  expect_null(rig.call("devices_watch_start"), "devices_watch_start");
  EXPECT_EQ(rig.call("devices_watching").json, "true");
  ASSERT_TRUE(rig.wait_for_recorded(0, 3) && rig.wait_for_recorded(1, 3));

  ASSERT_TRUE(rig.simulator().unplug(rig.udid(0)));
  ASSERT_TRUE(rig.wait_for_envelope(rig.udid(0), [](const Json& e) { return !e["attached"].get<bool>(); }));
  // Counting from now, the remaining phone must record three more locations.
  const std::size_t other_before = rig.recorded(1);
  EXPECT_TRUE(rig.wait_for_recorded(1, other_before + 3)) << "the other phone's route goes on";

  const auto gone = rig.envelopes(rig.udid(0));
  // Exactly one detached envelope, and it is the last one, still at epoch 1.
  EXPECT_EQ(std::count_if(gone.begin(), gone.end(), [](const Json& e) { return !e["attached"].get<bool>(); }), 1);
  EXPECT_FALSE(gone.back()["attached"].get<bool>()) << "nothing follows the detached envelope";
  EXPECT_EQ(gone.back()["epoch"], 1);

  // The list without the phone came before its detached envelope.
  const auto events = rig.events();
  // Keeps the first device list that lacks the unplugged udid and the last detached envelope for
  // it. The list must come first.
  std::ptrdiff_t list_without = -1;
  std::ptrdiff_t detached = -1;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].name == "devices://changed" && list_without < 0 &&
        events[i].payload.find(rig.udid(0)) == std::string::npos) {
      list_without = static_cast<std::ptrdiff_t>(i);
    }
    if (events[i].name == "session://state" && events[i].payload.find(rig.udid(0)) != std::string::npos &&
        events[i].payload.find("\"attached\":false") != std::string::npos) {
      detached = static_cast<std::ptrdiff_t>(i);
    }
  }
  ASSERT_GE(list_without, 0);
  EXPECT_LT(list_without, detached);

  const auto snapshot = Json::parse(rig.call("session_snapshot").json);
  // Only the phone still attached keeps a session.
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0]["udid"], rig.udid(1));
  expect_null(rig.call("devices_watch_stop"), "devices_watch_stop");
  // Stopping the watch is reflected at once by devices_watching.
  EXPECT_EQ(rig.call("devices_watching").json, "false");
}

}  // namespace
}  // namespace korvane::testing
