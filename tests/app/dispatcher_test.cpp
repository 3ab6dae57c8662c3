/*
 * Drives the command dispatcher through an AppHost whose neighbouring subsystems are a
 * RecordingNeighbours. Each case sends a command name and a payload and compares the exact ok flag
 * and JSON text. The fixture starts the host with two workers and one blocking thread, and gives
 * it a packs folder whose path ends in a byte that is not valid UTF-8. Further tests check that a
 * command whose shared state is not registered is refused, that inline commands reply before
 * dispatch returns, that a task command stuck on the settings lock delays no other call, and that
 * the command table agrees with lookup.
 */
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <set>
#include <thread>

#include "app/dispatch/dispatcher.hpp"
#include "app/host/app_host.hpp"
#include "app/state/app_state.hpp"
#include "base/build_info.hpp"
#include "fakes.hpp"

namespace korvane::app {
namespace {

using testing::RecordingNeighbours;

// Marker text that payload_from turns into a three-byte RawBytes payload instead of parsing it as
// JSON.
constexpr const char* bytes_payload = "<bytes>";

// Any other text is parsed as JSON, and nlohmann::json::parse throws on malformed text, so every
// case text must be valid JSON.
Payload payload_from(std::string_view text) {
  if (text == std::string_view(bytes_payload)) return RawBytes{{1, 2, 3}};
  return nlohmann::json::parse(text);
}

// What a session command answers when no session is open.
const std::string session_closed_text =
    R"({"kind":"session_closed","message":"The device session stopped.","hint":"Reconnect the device.","transient":false})";

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing 0xff byte cannot be carried in a UTF-8 answer; the packs_dir case expects it to
    // come back as the replacement character.
    neighbours.packs_folder = std::filesystem::path("/nonexistent-korvane-test/packs\xff");
    host.start();
  }
  RecordingNeighbours neighbours;
  // Declared after neighbours, so the host is built after the object it refers to and destroyed
  // before it.
  AppHost host{neighbours, {.workers = 2, .blocking_threads = 1}};
};

// ok is whether the call succeeded; answer is the exact JSON text expected back, whether a result
// or an error.
struct CallCase {
  const char* name;
  const char* payload;  // a JSON text, or "<bytes>"
  bool ok;
  std::string answer;
};

TEST_F(Dispatcher, AnswersOrRejectsEachCallExactly) {
  // The settings answer when nothing has been stored, returned by config_get whatever its payload.
  const std::string config_defaults =
      R"({"attempts_before_fault":3,"tick_ms":1000,"clear_on_connect":false,"clear_on_quit":true})";
  // Argument decoding errors are JSON strings naming the key and the command, while command bodies
  // fail with objects carrying kind, message, hint and transient. A non-object payload counts as
  // having no keys, and a bytes payload fails only for commands that read a key. Records accept an
  // object or an array of fields, and config values are range-checked and then clamped upward.
  const CallCase cases[] = {
      // Names match exactly: no case folding, no trimming.
      {"host_platform", "{}", true, R"("linux")"},
      {"host_platform", R"({"anything":[1,2]})", true, R"("linux")"},
      {"host_platform", "[1]", true, R"("linux")"},
      {"Host_platform", "{}", false, R"("Command Host_platform not found")"},
      {"host_platform ", "{}", false, R"("Command host_platform  not found")"},
      {"", "{}", false, R"("Command  not found")"},
      {"diagnostics_set_enabled_", "{}", false, R"("Command diagnostics_set_enabled_ not found")"},
      // Required arguments.
      {"session_open", "{}", false, R"("command session_open missing required key udid")"},
      {"session_open", "[]", false, R"("command session_open missing required key udid")"},
      {"session_open", R"({"udid":null})", false,
       R"("invalid args `udid` for command `session_open`: invalid type: null, expected a string")"},
      {"session_open", R"({"udid":5})", false,
       R"("invalid args `udid` for command `session_open`: invalid type: integer `5`, expected a string")"},
      {"session_open", bytes_payload, false,
       R"("command session_open expected a value for key udid but the IPC call used a bytes payload")"},
      {"open_support", R"({"code":"device_locked","extra":true})", false,
       R"({"kind":"invalid_support_code","message":"This error code doesn't have an in-app support link.","hint":"Copy the code and open Korvane's support page by hand.","transient":false})"},
      // Optional arguments: absent, null or a non-object payload read as none.
      {"session_close", "{}", true, "[]"},
      {"session_close", R"({"udid":null})", true, "[]"},
      {"reconnect", "7", false, session_closed_text},
      {"reset", R"({"udid":false})", false,
       R"("invalid args `udid` for command `reset`: invalid type: boolean `false`, expected a string")"},
      // Records.
      {"set_location", R"({"at":{"latitude":48.8}})", false,
       R"("invalid args `at` for command `set_location`: missing field `longitude`")"},
      {"set_location", R"({"at":[48.8,2.3]})", false, session_closed_text},
      {"diagnostics_set_enabled", R"({"enabled":"true"})", false,
       R"("invalid args `enabled` for command `diagnostics_set_enabled`: invalid type: string \"true\", expected a boolean")"},
      {"diagnostics_set_enabled", R"({"enabled":true})", true,
       R"({"enabled":true,"notice_seen":false,"pending":0,"last_report":null,"last_report_at":null,"last_counts":null,"last_counts_at":null,"service_configured":false})"},
      {"plan_route", R"({"waypoints":[[1,2],{"latitude":3,"longitude":4}],"mode":"flying"})", false,
       R"("invalid args `mode` for command `plan_route`: unknown variant `flying`, expected one of `walking`, `cycling`, `driving`")"},
      {"plan_route", R"({"waypoints":[[1]],"mode":"walking"})", false,
       R"("invalid args `waypoints` for command `plan_route`: invalid length 1, expected struct CoordinateDto with 2 elements")"},
      {"start_route",
       R"({"plan":{"points":[[1,2],[1,3]],"mode":"driving","speed_mps":13.9,"completion":"loop","realism":true}})",
       false, session_closed_text},
      {"start_route", R"({"plan":{"points":[[1,2],[1,3]],"mode":"walking","realism":null}})", false,
       R"("invalid args `plan` for command `start_route`: invalid type: null, expected a boolean")"},
      {"start_route", R"({"plan":{"points":[[1,2],[1,3]],"mode":"walking","seed":-1}})", false,
       R"("invalid args `plan` for command `start_route`: invalid value: integer `-1`, expected u64")"},
      {"start_route", R"({"plan":{"points":[[1,2],[1,3]],"mode":"running"}})", false,
       R"("invalid args `plan` for command `start_route`: unknown variant `running`, expected one of `walking`, `cycling`, `driving`")"},
      {"start_route",
       R"({"plan":{"points":[],"mode":"driving","speed_mps":1,"completion":"bounce","realism":true,"seed":null}})",
       false,
       R"("invalid args `plan` for command `start_route`: unknown variant `bounce`, expected one of `stay_at_end`, `reset_location`, `ping_pong`, `loop`")"},
      {"places_search", R"({"query":"cafe","bounds":[1,2,3]})", false,
       R"("invalid args `bounds` for command `places_search`: invalid length 3, expected 4 numbers west, south, east, north")"},
      {"places_search", R"({"query":"c","bias":null,"bounds":[1,2,3,4],"zoom":12.5})", true, "[]"},
      {"open_link", R"({"name":"Docs_Home"})", false,
       R"({"kind":"unknown_link","message":"That destination isn't one this app opens.","hint":"Open Korvane's support page in your browser.","transient":false})"},
      // The test executable has no notice beside it.
      {"licenses_text", "{}", false,
       R"({"kind":"licenses_unavailable","message":"The license notice is missing from this copy of the app.","hint":"Reinstall Korvane.","transient":false})"},
      // The bias is checked before the text is looked at.
      {"places_search", R"({"query":"","bias":{"latitude":91,"longitude":200}})", false,
       R"({"kind":"invalid_coordinate","message":"That coordinate is out of range: latitude 91 is outside -90..=90","hint":"Pick a point on the map.","transient":false})"},
      {"feedback_send", R"({"message":"hello","device":{"udid":"u"}})", false,
       R"("invalid args `device` for command `feedback_send`: missing field `name`")"},
      {"feedback_send", R"({"message":"hello","device":["u","Anna's iPhone","iPhone15,2","17.5"]})", false,
       R"("invalid args `device` for command `feedback_send`: invalid length 4, expected struct DeviceDto with 5 elements")"},
      {"feedback_send", R"({"message":"hello","device":["u","Anna's iPhone","iPhone15,2","17.5","yes"]})", false,
       R"("invalid args `device` for command `feedback_send`: invalid type: string \"yes\", expected a boolean")"},
      {"feedback_send", R"({"message":"  hello  ","device":null,"fault":null})", false,
       R"({"kind":"feedback_too_short","message":"There isn't enough here to act on.","hint":"Add a little more about what happened.","transient":false})"},
      // Settings.
      {"config_get", "[]", true, config_defaults},
      {"config_get", bytes_payload, true, config_defaults},
      {"config_set", "{}", false, R"("command config_set missing required key config")"},
      {"config_set", R"({"config":{"attempts_before_fault":2,"tick_ms":300,"clear_on_connect":true}})", false,
       R"("invalid args `config` for command `config_set`: missing field `clear_on_quit`")"},
      {"config_set", R"({"config":{"attempts_before_fault":2,"tick_ms":2.5,"clear_on_connect":true,"clear_on_quit":true}})",
       false, R"("invalid args `config` for command `config_set`: invalid type: floating point `2.5`, expected u64")"},
      {"config_set", R"({"config":{"attempts_before_fault":-1,"tick_ms":250,"clear_on_connect":true,"clear_on_quit":true}})",
       false, R"("invalid args `config` for command `config_set`: invalid value: integer `-1`, expected u32")"},
      {"config_set", R"({"config":{"attempts_before_fault":4294967296,"tick_ms":250,"clear_on_connect":true,"clear_on_quit":true}})",
       false, R"("invalid args `config` for command `config_set`: invalid value: integer `4294967296`, expected u32")"},
      // The array form, with the same checks and clamping.
      {"config_set", R"({"config":[0,50,true,false]})", true,
       R"({"attempts_before_fault":1,"tick_ms":200,"clear_on_connect":true,"clear_on_quit":false})"},
      {"config_set", R"({"config":[2,300,true]})", false,
       R"("invalid args `config` for command `config_set`: invalid length 3, expected struct ConfigDto with 4 elements")"},
      {"config_set", R"({"config":[2,300,true,false,true]})", false,
       R"("invalid args `config` for command `config_set`: invalid length 5, expected struct ConfigDto with 4 elements")"},
      {"config_set", R"({"config":[2,2.5,true,true]})", false,
       R"("invalid args `config` for command `config_set`: invalid type: floating point `2.5`, expected u64")"},
      // The few bodies of this layer.
      {"packs_dir", "{}", true, "\"/nonexistent-korvane-test/packs\xEF\xBF\xBD\""},
      {"app_version", "{}", true, "\"" + std::string(base::version) + "\""},
      {"devices_watching", "{}", true, "false"},
      {"devices_watch_stop", "{}", true, "null"},
  };
  // host.call returns the answer itself, so each case finishes before the next begins; the name
  // and payload are streamed to identify a failing case.
  for (const auto& c : cases) {
    const Answer answer = host.call(c.name, payload_from(c.payload));
    EXPECT_EQ(answer.ok, c.ok) << c.name << " " << c.payload;
    EXPECT_EQ(answer.json, c.answer) << c.name << " " << c.payload;
  }
}

TEST_F(Dispatcher, ConfigSetStoresTheClampedSettingsForLaterSessions) {
  // Values below the minimums are sent: attempts 0 is raised to 1 and tick_ms 50 to 200.
  const auto stored = host.call("config_set", nlohmann::json::parse(R"({"config":{
      "attempts_before_fault":0,"tick_ms":50,"clear_on_connect":true,"clear_on_quit":false}})"));
  const std::string expected =
      R"({"attempts_before_fault":1,"tick_ms":200,"clear_on_connect":true,"clear_on_quit":false})";
  ASSERT_TRUE(stored.ok) << stored.json;
  EXPECT_EQ(stored.json, expected);
  // config_get must return exactly the stored clamped values.
  EXPECT_EQ(host.call("config_get", nlohmann::json::object()).json, expected);
  // The disk-image parts the set-up hook put in are kept.
  EXPECT_TRUE(host.app()->shared().get<AppState>()->config().image_source);
}

// host.start() is never called here, so no shared state is registered; the error names the missing
// field and the command.
TEST(DispatcherWithoutSharedState, RejectsCommandsWhoseStateIsNotRegistered) {
  RecordingNeighbours neighbours;
  AppHost host(neighbours, {.workers = 2, .blocking_threads = 1});
  const std::pair<const char*, const char*> cases[] = {
      {"config_get", "state not managed for field `state` on command `config_get`. You must call `.manage()` "
                     "before using this command"},
      {"diagnostics_status", "state not managed for field `diagnostics` on command `diagnostics_status`. You must "
                             "call `.manage()` before using this command"},
  };
  for (const auto& [name, message] : cases) {
    const Answer answer = host.call(name, nlohmann::json::object());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, json_string(message));
  }
}

TEST_F(Dispatcher, InlineCommandsAnswerBeforeTheDispatcherReturns) {
  for (const char* name : {"host_platform", "packs_dir", "diagnostics_status", "diagnostics_surface"}) {
    std::optional<Answer> answer;
    // The reply writes into a local optional, so for an inline command the answer must already be
    // set by the time invoke_handler returns true.
    Call call{name, nlohmann::json::object(), Reply([&](Answer a) { answer = std::move(a); })};
    ASSERT_TRUE(invoke_handler(host.app(), call));
    EXPECT_TRUE(answer.has_value()) << name;
  }
}

// A second thread holds the settings lock while a config_get waits for it; calls made meanwhile
// must still be answered at once.
TEST_F(Dispatcher, ABlockedTaskCommandDoesNotDelayOtherCalls) {
  auto state = host.app()->shared().get<AppState>();
  std::latch holding(1);
  std::promise<void> release;
  // Another holder keeps the settings lock, so config_get waits on its worker.
  std::thread holder([&] {
    state->update_config([&](SessionConfig&) {
      holding.count_down();
      release.get_future().wait();
    });
  });
  holding.wait();

  std::promise<Answer> blocked;
  // dispatch_call returns without waiting; the reply fulfils the promise whenever the worker gets
  // the lock.
  dispatch_call(host.app(), Call{"config_get", nlohmann::json::object(),
                                 Reply([&](Answer a) { blocked.set_value(std::move(a)); })});
  auto blocked_answer = blocked.get_future();

  // devices_watching, a task command, and host_platform, an inline one, both answer while
  // config_get is still blocked.
  EXPECT_EQ(host.call("devices_watching", nlohmann::json::object()).json, "false");
  EXPECT_EQ(host.call("host_platform", nlohmann::json::object()).json, R"("linux")");
  // A zero wait only checks that the blocked answer is still pending.
  EXPECT_EQ(blocked_answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Release must come before join, since the holder thread cannot finish while it waits on
  // release; config_get then completes successfully.
  release.set_value();
  holder.join();
  EXPECT_TRUE(blocked_answer.get().ok);
}

TEST(CommandTable, EveryNameIsFoundAndOnlyTheListedCommandsRunInline) {
  // Exactly these commands run inline; every other command in the table must be a task.
  const std::set<std::string_view> inline_commands{"host_platform",       "packs_dir",
                                                   "diagnostics_set_enabled", "diagnostics_surface",
                                                   "diagnostics_note",    "diagnostics_notice_seen",
                                                   "diagnostics_status"};
  std::set<std::string_view> names;
  // Names must be unique, between 5 and 23 characters long, and found by find_command under the
  // same name.
  for (const auto& command : command_table()) {
    EXPECT_TRUE(names.insert(command.name).second) << command.name << " twice";
    EXPECT_GE(command.name.size(), 5u);
    EXPECT_LE(command.name.size(), 23u);
    ASSERT_NE(find_command(command.name), nullptr) << command.name;
    EXPECT_EQ(find_command(command.name)->name, command.name);
    EXPECT_EQ(command.runs == Runs::inline_call, inline_commands.contains(command.name)) << command.name;
  }
  // With the insert check above, equal sizes mean every table entry added a distinct name.
  EXPECT_EQ(names.size(), command_table().size());
}

}  // namespace
}  // namespace korvane::app
