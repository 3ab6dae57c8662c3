/*
 * Drives the diagnostics commands through a started AppHost whose local data folder is a temporary
 * folder. It checks the status JSON, consent changes, the notice, the surface and notes sent from
 * the page. Each call goes through host.call with a JSON payload. Tests then inspect the files
 * under diagnostics/, the process-wide diagnostics state, the events posted to the page and the
 * Diagnostics object taken from the app's shared state. The sender's wake-up is observed by racing
 * it against a short timer; this consumes the wake-up, so each look reports only wake-ups since
 * the one before.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "../fakes.hpp"
#include "app/diagnostics/ledger/day_key.hpp"
#include "app/diagnostics/sending/account_service.hpp"
#include "app/diagnostics/state/process_values.hpp"
#include "app/host/app_host.hpp"
#include "app/host/recording_event_sink.hpp"
#include "app/page_notice.hpp"
#include "support/async_test.hpp"
#include "support/ddi_fixture.hpp"

namespace korvane::app::diagnostics {
namespace {

using namespace std::chrono_literals;
using korvane::testing::TempFolder;

// Status of a fresh folder: enabled by default, notice not seen, nothing queued or sent, and no
// report service.
const std::string fresh_status =
    R"({"enabled":true,"notice_seen":false,"pending":0,"last_report":null,"last_report_at":null,"last_counts":null,"last_counts_at":null,"service_configured":false})";

class DiagnosticsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before start so the app puts its diagnostics folder inside the temporary folder.
    neighbours.local_data = temp.path();
    host.start();
    record = host.app()->shared().get<Diagnostics>();
  }
  // The surface is process-wide state, so it is put back to launch after every test.
  void TearDown() override { state::set_surface(state::Surface::launch); }
  Answer call(std::string_view name, std::string_view payload = "{}") {
    return host.call(name, nlohmann::json::parse(payload));
  }
  // Whether the sender was woken since the last look (takes the stored wake-up).
  bool sender_woken() {
    auto look = [this]() -> asio::awaitable<bool> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
      // Index 0 means the sender's wake-up finished first; index 1 means the 20 ms timer ran out.
      const auto first = co_await (record->sender_wake.wait() || timer.async_wait(asio::use_awaitable));
      co_return first.index() == 0;
    };
    return korvane::testing::run_coroutine(look());
  }
  std::filesystem::path file(std::string_view name) const { return temp.path() / "diagnostics" / name; }

  // The notices posted to the page.
  std::vector<std::string> notices() const {
    std::vector<std::string> posted;
    for (const auto& event : events->events()) {
      // Only page notices are kept; other events the app posts are ignored.
      if (event.name == notice_event) posted.push_back(event.payload);
    }
    return posted;
  }

  TempFolder temp{"diagnostics-commands"};
  testing::RecordingNeighbours neighbours;
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  // The recording sink keeps every event posted to the page, for notices() to read.
  AppHost host{neighbours, {.workers = 2, .blocking_threads = 1, .events = events}};
  std::shared_ptr<Diagnostics> record;
};

TEST_F(DiagnosticsCommands, StatusStartsEnabledWithNothingSent) {
  const Answer status = call("diagnostics_status");
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.json, fresh_status);
  // Reading the status writes no settings file.
  EXPECT_FALSE(std::filesystem::exists(file("settings.json")));
}

TEST_F(DiagnosticsCommands, SwitchingOffDiscardsWhatWasCollected) {
  // Fills every store that switching off must clear: a counted error, a queued report and a crash
  // file.
  ledger::ledger_count_error(record->counts, "app", "device_locked");
  ledger::save_counts_ledger(record->counts);
  queue::queue_push(record->queue, queue::Entry{"r1", "{}", false, 1, 0, 0});
  std::filesystem::create_directories(file("crashes"));
  std::ofstream(file("crashes") / "crash-1.json") << "{}";
  ASSERT_TRUE(std::filesystem::exists(file("counts.json")));
  ASSERT_TRUE(std::filesystem::exists(file("queue.json")));

  const Answer off = call("diagnostics_set_enabled", R"({"enabled":false})");
  EXPECT_TRUE(off.ok);
  EXPECT_EQ(off.json,
            R"({"enabled":false,"notice_seen":false,"pending":0,"last_report":null,"last_report_at":null,"last_counts":null,"last_counts_at":null,"service_configured":false})");
  EXPECT_FALSE(std::filesystem::exists(file("counts.json")));
  EXPECT_FALSE(std::filesystem::exists(file("queue.json")));
  EXPECT_FALSE(std::filesystem::exists(file("crashes") / "crash-1.json"));
  EXPECT_FALSE(state::diagnostics_enabled());
  // Switching off leaves the sender asleep.
  EXPECT_FALSE(sender_woken());

  // Switching on again (even when on already) rewrites the consent and wakes the sender.
  EXPECT_EQ(call("diagnostics_set_enabled", R"({"enabled":true})").json, fresh_status);
  EXPECT_TRUE(sender_woken());
  // Deleting the settings file shows that enabling again while already enabled writes the consent
  // anew.
  std::filesystem::remove(file("settings.json"));
  EXPECT_EQ(call("diagnostics_set_enabled", R"({"enabled":true})").json, fresh_status);
  EXPECT_TRUE(std::filesystem::exists(file("settings.json")));
  EXPECT_TRUE(sender_woken());
  EXPECT_TRUE(state::diagnostics_enabled());
}

TEST_F(DiagnosticsCommands, AChoiceThatCannotBeSavedIsAnsweredAsMadeLoggedAndToldToThePage) {
  // The diagnostics folder is a file, so nothing can be written in it.
  std::filesystem::remove_all(temp.path() / "diagnostics");
  // With a plain file named diagnostics, every write into that folder fails.
  std::ofstream(temp.path() / "diagnostics") << "not a folder";
  testing::LogCapture logs;

  // The choice still takes effect in memory and the answer shows it; the failure is logged once
  // and posted as one persistent warning notice.
  const Answer off = call("diagnostics_set_enabled", R"({"enabled":false})");
  EXPECT_TRUE(off.ok);
  EXPECT_EQ(off.json,
            R"({"enabled":false,"notice_seen":false,"pending":0,"last_report":null,"last_report_at":null,"last_counts":null,"last_counts_at":null,"service_configured":false})");
  EXPECT_FALSE(state::diagnostics_enabled());
  EXPECT_EQ(logs.lines_containing("could not save the diagnostics settings").size(), 1u);
  EXPECT_EQ(notices(), std::vector<std::string>{
                           R"({"message":"Your choice could not be saved and lasts only until Korvane closes.",)"
                           R"("hint":"Free up some disk space on this computer, then try again.","tier":"warn",)"
                           R"("persistent":true})"});

  // The page marks the reports notice seen on its own: that write is logged, not told.
  EXPECT_TRUE(call("diagnostics_notice_seen").ok);
  EXPECT_EQ(logs.lines_containing("could not save the diagnostics settings").size(), 2u);
  EXPECT_EQ(notices().size(), 1u);

  // Once the folder can be written again, a choice is saved without a word.
  std::filesystem::remove(temp.path() / "diagnostics");
  EXPECT_TRUE(call("diagnostics_set_enabled", R"({"enabled":false})").ok);
  EXPECT_TRUE(std::filesystem::exists(file("settings.json")));
  EXPECT_EQ(notices().size(), 1u);
}

TEST_F(DiagnosticsCommands, TheNoticeIsAcknowledgedOnce) {
  const std::string seen =
      R"({"enabled":true,"notice_seen":true,"pending":0,"last_report":null,"last_report_at":null,"last_counts":null,"last_counts_at":null,"service_configured":false})";
  // The first acknowledgement writes the settings and wakes the sender.
  EXPECT_EQ(call("diagnostics_notice_seen").json, seen);
  EXPECT_TRUE(sender_woken());
  std::filesystem::remove(file("settings.json"));
  // With the notice already seen, a second acknowledgement neither rewrites the deleted file nor
  // wakes the sender.
  EXPECT_EQ(call("diagnostics_notice_seen").json, seen);
  EXPECT_FALSE(std::filesystem::exists(file("settings.json")));
  EXPECT_FALSE(sender_woken());
}

TEST_F(DiagnosticsCommands, EveryStatusTellsWhetherAReportServiceIsConfigured) {
  // The build configures none, so the status says so until a service is registered.
  const char* commands[] = {"diagnostics_status", "diagnostics_notice_seen"};
  for (const char* name : commands) {
    EXPECT_EQ(nlohmann::json::parse(call(name).json)["service_configured"], false) << name;
  }
  // Adding an AccountService to the app's shared state is enough for every status to report a
  // configured service.
  host.app()->shared().manage(std::make_shared<sending::AccountService>(sending::AccountService{"https://accounts.test"}));
  for (const char* name : commands) {
    EXPECT_EQ(nlohmann::json::parse(call(name).json)["service_configured"], true) << name;
  }
  EXPECT_EQ(nlohmann::json::parse(call("diagnostics_set_enabled", R"({"enabled":false})").json)["service_configured"], true);
}

TEST_F(DiagnosticsCommands, TheSurfaceIsMatchedExactly) {
  // Matching is case sensitive: "App" and the empty word both fall back to launch, and every
  // answer is null.
  const std::pair<const char*, state::Surface> cases[] = {
      {"app", state::Surface::app},       {"App", state::Surface::launch}, {"onboarding", state::Surface::onboarding},
      {"launch", state::Surface::launch}, {"", state::Surface::launch},
  };
  for (const auto& [word, surface] : cases) {
    const Answer answer = call("diagnostics_surface", nlohmann::json{{"surface", word}}.dump());
    EXPECT_EQ(answer.json, "null");
    EXPECT_EQ(state::current_surface(), surface) << word;
  }
}

TEST_F(DiagnosticsCommands, NotesFromThePageAreCountedOnlyWhileEnabled) {
  // Notes are counted under today's UTC day key, then by the current surface and the note's kind.
  const std::string today = ledger::utc_day_key(host.app()->clock().wall_now());
  state::set_surface(state::Surface::onboarding);
  EXPECT_EQ(call("diagnostics_note", R"({"kind":"ipc_rejected"})").json, "null");
  EXPECT_EQ(record->counts.days.lock()->at(today).errors.at("onboarding").at("ipc_rejected"), 1u);

  // Switching off clears the counts, and notes sent afterwards, even one with an empty kind, add
  // no day.
  call("diagnostics_set_enabled", R"({"enabled":false})");
  EXPECT_EQ(call("diagnostics_note", R"({"kind":""})").json, "null");
  EXPECT_EQ(call("diagnostics_note", R"({"kind":"map_gl_unavailable"})").json, "null");
  EXPECT_TRUE(record->counts.days.lock()->empty());
}

}  // namespace
}  // namespace korvane::app::diagnostics
