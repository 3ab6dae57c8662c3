/*
 * Drives the diagnostics sender against a local HTTP server and a virtual clock. The fixture loads
 * diagnostics state into a temporary folder with consent given. It points SenderInputs at the
 * server, the fixture's pool and a crash collector that records instead of sending, and routes
 * both POST paths through scripted answers. pass() runs one sender_pass on `io` and moves the
 * virtual clock a second whenever the pass sleeps, so pauses and retry waits cost no real time.
 * The last test instead runs diagnostics_sender_task on a context of its own and checks when it
 * wakes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "app/diagnostics/ledger/day_key.hpp"
#include "app/diagnostics/sending/sender_task.hpp"
#include "app/diagnostics/state/last_sent.hpp"
#include "app/diagnostics/state/status.hpp"
#include "base/fs/files.hpp"
#include "support/ddi_fixture.hpp"
#include "support/http_standin.hpp"

namespace korvane::app::diagnostics::sending {
namespace {

using namespace std::chrono_literals;
using korvane::testing::HttpStandIn;
using korvane::testing::RecordedRequest;
using korvane::testing::ScriptedResponse;
using korvane::testing::TempFolder;

// 2026-03-07 10:00:00 UTC.
const base::WallTime march_7 = base::WallTime{std::chrono::sys_days{std::chrono::year{2026} / 3 / 7}} + 10h;

class SenderTask : public ::testing::Test {
 protected:
  // Diagnostics must be loaded before consent(), which saves settings into it, and before inputs
  // takes the pointer.
  SenderTask() {
    state::LoadInputs load;
    load.local_data_dir = temp.path();
    load.clock = clock;
    load.version = "0.3.5";
    diagnostics = state::diagnostics_load(load);
    consent(true, true);
    inputs.diagnostics = diagnostics;
    inputs.service = AccountService{server.url()};
    inputs.pool = &pool;
    inputs.collect_crashes = [this](const std::filesystem::path& folder) { return collect(folder); };
    // Every request notes the virtual time it came at.
    for (const char* path : {"/diagnostics/reports", "/diagnostics/counts"}) {
      // Handlers run on the server's threads while the test thread reads `arrivals`, hence the
      // lock. The script is used front first and its last answer repeats: {415, 200} gives 415
      // once, then 200 for every later request. An empty script answers 200 with "{}".
      server.route("POST", path, [this, path](const RecordedRequest&) {
        std::lock_guard lock(mutex);
        arrivals.push_back(clock->mono_now());
        auto& script = scripts[path];
        if (script.empty()) return ScriptedResponse{200, {}, "{}"};
        ScriptedResponse next = script.front();
        if (script.size() > 1) script.erase(script.begin());
        return next;
      });
    }
  }

  void consent(bool enabled, bool notice_seen) {
    // Starts from the current flags, so any fields other than the two given keep their values.
    state::Settings settings = state::settings_flags(*diagnostics);
    settings.enabled = enabled;
    settings.notice_seen = notice_seen;
    state::save_settings(*diagnostics, settings);
  }
  void script(const std::string& path, std::vector<ScriptedResponse> answers) {
    std::lock_guard lock(mutex);
    scripts[path] = std::move(answers);
  }
  void queue_report(const std::string& id) {
    // The body is minimal JSON carrying the id, which tests later find again in requests and in
    // the last-sent file; the fourth field is the current wall time in seconds.
    queue::queue_push(diagnostics->queue, queue::Entry{id, R"({"schema":1,"report_id":")" + id + R"("})", false,
                                                       static_cast<std::uint64_t>(clock->unix_seconds()), 0, 0});
  }
  // Counts an error on a day `days_ago` before today.
  void count_error_days_ago(int days_ago, const std::string& code) {
    // The ledger files counts under the wall clock's UTC day at counting time, so days_ago 1 lands
    // on 2026-03-06. Afterwards the clock returns to march_7, not to whatever it read before.
    clock->set_wall(march_7 - days_ago * 24h);
    ledger::ledger_count_error(diagnostics->counts, "app", code);
    clock->set_wall(march_7);
  }
  // Lists the folder in name order and returns at most five entries. Each entry's callback only
  // appends its path to crash_reports, and nothing here deletes files.
  std::vector<RecordedCrash> collect(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    if (files.size() > 5) files.resize(5);
    std::vector<RecordedCrash> crashes;
    for (const auto& file : files) crashes.push_back(RecordedCrash{file, [this, file] { crash_reports.push_back(file); }});
    return crashes;
  }
  void write_crash_files(int count) {
    std::filesystem::create_directories(temp.path() / "diagnostics" / "crashes");
    for (int i = 0; i < count; ++i) {
      // Names start at crash-100, so for fewer than 900 files sorting by name matches creation
      // order.
      std::ofstream(temp.path() / "diagnostics" / "crashes" / ("crash-" + std::to_string(100 + i) + ".json")) << "{}";
    }
  }
  std::size_t crash_files_left() const {
    std::size_t left = 0;
    std::error_code error;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(temp.path() / "diagnostics" / "crashes", error)) {
      ++left;
    }
    return left;
  }

  // Runs one pass to its end, moving the virtual clock on whenever the pass sleeps.
  void pass() {
    // restart() is needed because an earlier run that ran out of work leaves `io` stopped. Each
    // round gives the pass 5 ms of real time, so a 3 s pause takes three rounds of advance(1s).
    // get() rethrows anything the pass threw.
    io.restart();
    auto done = asio::co_spawn(io, sender_pass(inputs), asio::use_future);
    while (done.wait_for(0s) != std::future_status::ready) {
      io.run_for(5ms);
      if (clock->sleepers() > 0) clock->advance(1s);
    }
    done.get();
  }
  std::vector<RecordedRequest> requests_to(std::string_view path) const {
    std::vector<RecordedRequest> found;
    for (auto& request : server.requests()) {
      if (request.target == path) found.push_back(request);
    }
    return found;
  }
  std::vector<queue::Entry> queued() { return *diagnostics->queue.entries.lock(); }
  ledger::Days days() { return *diagnostics->counts.days.lock(); }
  // A missing or unparsable file reads as an empty LastSent, so checks for absent fields also pass
  // when nothing was ever written.
  state::LastSent last_sent_file() const {
    const auto text = base::fs::read_all(temp.path() / "diagnostics" / "last-sent.json");
    return text ? state::parse_last_sent(*text).value_or(state::LastSent{}) : state::LastSent{};
  }

  TempFolder temp{"sender"};
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>(march_7);
  std::shared_ptr<state::Diagnostics> diagnostics;
  HttpStandIn server;
  // Outlives the pool: a pool thread that hands a coroutine its answer may still be inside that
  // post (waking the context) when the coroutine has already ended.
  asio::io_context io;
  // The sender's requests run on these two threads and post their answers back to `io`.
  asio::thread_pool pool{2};
  SenderInputs inputs;
  std::mutex mutex;
  std::map<std::string, std::vector<ScriptedResponse>> scripts;
  std::vector<base::MonoTime> arrivals;
  std::vector<std::filesystem::path> crash_reports;
};

// Arrivals at 0, 3 and 6 s show the pause between reports. report_at is now minus 3 because a
// pause also follows the last report, so the clock stands at 9 s when the pass ends. The status
// prints the last report with sorted keys.
TEST_F(SenderTask, SendsDueReportsThreeSecondsApartAndRemembersTheLastAccepted) {
  const auto start = clock->mono_now();
  for (const char* id : {"a1", "a2", "a3"}) queue_report(id);
  pass();
  const auto sent = requests_to("/diagnostics/reports");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].body, R"({"schema":1,"report_id":"a3"})");
  for (const auto& request : sent) {
    EXPECT_EQ(request.header_values("User-Agent"), std::vector<std::string>{"Korvane/0.3.5"});
    EXPECT_TRUE(request.header_values("Authorization").empty());
    EXPECT_TRUE(request.header_values("Cookie").empty());
  }
  ASSERT_EQ(arrivals.size(), 3u);
  EXPECT_EQ(arrivals[0] - start, 0s);
  EXPECT_EQ(arrivals[1] - start, 3s);
  EXPECT_EQ(arrivals[2] - start, 6s);
  EXPECT_TRUE(queued().empty());
  const state::LastSent last = last_sent_file();
  EXPECT_EQ(last.report, R"({"schema":1,"report_id":"a3"})");
  EXPECT_EQ(last.report_at, static_cast<std::uint64_t>(clock->unix_seconds()) - 3);
  EXPECT_FALSE(last.counts);
  EXPECT_EQ(state::status_snapshot(*diagnostics).last_report, "{\n  \"report_id\": \"a3\",\n  \"schema\": 1\n}");
}

// After the 503 no second report request is made, so b2 waits behind b1, whose tries becomes 1
// with the next try 60 s away. Yesterday's counts are still sent, removed from the ledger once
// accepted, and their exact body is remembered.
TEST_F(SenderTask, AFailedReportWaitsItsTurnWhileTheCountsStillGo) {
  queue_report("b1");
  queue_report("b2");
  count_error_days_ago(1, "device_locked");
  script("/diagnostics/reports", {{503, {}, ""}});
  pass();
  EXPECT_EQ(requests_to("/diagnostics/reports").size(), 1u);
  const auto entries = queued();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].tries, 1u);
  EXPECT_EQ(entries[0].next_try, static_cast<std::uint64_t>(clock->unix_seconds()) + 60);
  const auto counts = requests_to("/diagnostics/counts");
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_NE(counts[0].body.find(R"("day":"2026-03-06")"), std::string::npos);
  EXPECT_NE(counts[0].body.find(R"("errors":{"app":{"device_locked":1}})"), std::string::npos);
  EXPECT_FALSE(days().contains("2026-03-06"));
  EXPECT_EQ(last_sent_file().counts, counts[0].body);
}

// The 429's Retry-After of 600 sets next_try 600 s ahead. After advancing exactly that far, the
// 400 refusal drops the report, adds one to today's reports_dropped and leaves no last report.
TEST_F(SenderTask, RetryLaterUsesTheServicesWaitAndARefusalDropsTheReport) {
  queue_report("c1");
  script("/diagnostics/reports", {{429, {{"Retry-After", "600"}}, ""}});
  pass();
  ASSERT_EQ(queued().size(), 1u);
  EXPECT_EQ(queued()[0].next_try, static_cast<std::uint64_t>(clock->unix_seconds()) + 600);

  clock->advance(600s);
  script("/diagnostics/reports", {{400, {}, ""}});
  pass();
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(days().at(ledger::utc_day_key(clock->wall_now())).reports_dropped, 1u);
  EXPECT_FALSE(last_sent_file().report);
}

// The 500 ends the pass after the first day, so both days stay. In the next pass 415 refuses
// 2026-03-05, which is still removed, and the unstored 200 also removes 2026-03-06, making three
// counts requests in all.
TEST_F(SenderTask, DaysStayUntilTakenRefusedOrNotStored) {
  count_error_days_ago(2, "first_day");
  count_error_days_ago(1, "second_day");
  script("/diagnostics/counts", {{500, {}, ""}});
  pass();
  EXPECT_EQ(requests_to("/diagnostics/counts").size(), 1u);
  EXPECT_TRUE(days().contains("2026-03-05") && days().contains("2026-03-06"));

  script("/diagnostics/counts", {{415, {}, ""}, {200, {}, R"({"ok":true,"stored": false})"}});
  pass();
  const auto sent = requests_to("/diagnostics/counts");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[1].body.find("2026-03-05"), std::string::npos);
  EXPECT_NE(sent[2].body.find("2026-03-06"), std::string::npos);
  EXPECT_TRUE(days().empty());
  EXPECT_FALSE(last_sent_file().counts);  // not stored: nothing to show
}

TEST_F(SenderTask, NothingGoesOutBeforeTheNoticeOrWhileDisabled) {
  queue_report("d1");
  count_error_days_ago(1, "kept");
  write_crash_files(2);
  // Covers both ways sending is blocked: notice not seen, and disabled. counts.json is deleted
  // before each pass, so the existence check shows the pass itself saved the ledger.
  for (const auto& [enabled, seen] : {std::pair{true, false}, std::pair{false, true}}) {
    consent(enabled, seen);
    ledger::ledger_count_error(diagnostics->counts, "app", "today");
    std::error_code ignored;
    std::filesystem::remove(temp.path() / "diagnostics" / "counts.json", ignored);
    pass();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(crash_files_left(), 2u);
    // The changed ledger is still written.
    EXPECT_TRUE(std::filesystem::exists(temp.path() / "diagnostics" / "counts.json"));
  }
}

// Of seven files, the first pass lists five and reports all five. The second pass finds the other
// two but the day's limit is used up, so they are counted and removed without a report, giving
// seven crashes on 2026-03-07. A day later the limit starts over and the new file is reported.
TEST_F(SenderTask, CrashesAreCountedAndAtMostFiveADayReported) {
  write_crash_files(7);
  pass();
  EXPECT_EQ(crash_reports.size(), 5u);
  EXPECT_EQ(crash_files_left(), 2u);  // the listing gave five; the fake keeps the rest
  pass();
  EXPECT_EQ(crash_reports.size(), 5u);  // the day's five are used up
  EXPECT_EQ(crash_files_left(), 0u);
  EXPECT_EQ(days().at("2026-03-07").crashes, 7u);

  clock->set_wall(march_7 + 24h);
  write_crash_files(1);
  pass();
  EXPECT_EQ(crash_reports.size(), 6u);
}

// While the notice is unseen the task gathers service facts at start but sends nothing, and a
// wake-up runs a pass at once. e2, queued without a wake, waits for the periodic tick: 3 s plus
// 897 s makes the 900 s, fifteen minutes, that brings the second request.
TEST_F(SenderTask, RunsAtOnceOnEveryWakeAndEveryFifteenMinutes) {
  consent(true, false);
  std::atomic<bool> facts_gathered = false;
  inputs.service_facts = [&] {
    facts_gathered = true;
    return std::optional<platform::ServiceFacts>{platform::ServiceFacts{{"usbmuxd"}, std::nullopt, "already"}};
  };
  queue_report("e1");
  // A context separate from the fixture's `io`; the task is spawned detached, so the test sees it
  // only through the server and the shared state.
  asio::io_context io;
  asio::co_spawn(io, diagnostics_sender_task(inputs), asio::detached);
  const auto run_a_while = [&] {
    // About 200 ms of real time without moving the virtual clock, enough for any work that is
    // already due.
    for (int i = 0; i < 40; ++i) io.run_for(5ms);
  };
  run_a_while();
  EXPECT_TRUE(facts_gathered);
  EXPECT_TRUE(diagnostics->apple_service.lock()->has_value());
  EXPECT_TRUE(server.requests().empty());  // the notice is not seen yet

  consent(true, true);
  diagnostics->sender_wake.notify();  // as acknowledging the notice does
  // Polls for up to about a second of real time and stops as soon as the request arrives.
  for (int i = 0; i < 200 && server.requests().empty(); ++i) io.run_for(5ms);
  EXPECT_EQ(server.requests().size(), 1u);

  clock->advance(3s);  // the pause after e1
  run_a_while();
  queue_report("e2");  // queued without a wake-up
  run_a_while();
  EXPECT_EQ(server.requests().size(), 1u);  // waiting for the tick
  clock->advance(897s);
  for (int i = 0; i < 200 && server.requests().size() < 2; ++i) io.run_for(5ms);
  EXPECT_EQ(server.requests().size(), 2u);
  // The send of e2 may still be on the pool, and its completion comes back to `io`: let it finish
  // while `io` is alive.
  pool.join();
}

}  // namespace
}  // namespace korvane::app::diagnostics::sending
