/*
 * Exercises usage analytics: UTC day keys and random receipt ids, duration buckets, the JSON
 * ledger format in both directions, the in-memory counters with saving and day rolling, and the
 * upload of finished days to an account service. The counter tests load an Analytics from a ledger
 * file in a temporary folder with a virtual clock, so moving the clock moves the day key that new
 * counts land under. The upload tests seed three past days plus today. They then run one upload
 * pass on a local io_context, with a two-thread pool doing the blocking work, and compare the
 * in-memory snapshot with the saved file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "app/diagnostics/ledger/day_key.hpp"
#include "app/diagnostics/usage/analytics.hpp"
#include "app/diagnostics/usage/upload.hpp"
#include "base/fs/files.hpp"
#include "support/async_test.hpp"
#include "support/ddi_fixture.hpp"
#include "support/http_standin.hpp"

namespace korvane::app::diagnostics::usage {
namespace {

using namespace std::chrono_literals;
using korvane::testing::HttpStandIn;
using korvane::testing::ScriptedResponse;
using korvane::testing::TempFolder;

// 2026-03-07 10:00:00 UTC.
const base::WallTime march_7 = base::WallTime{std::chrono::sys_days{std::chrono::year{2026} / 3 / 7}} + 10h;

// Builds a day holding only an app_sessions count and no histograms; with a count above zero it
// counts as non-empty when the ledger is rolled.
Day day_with(std::string receipt, std::uint64_t runs) { return Day{std::move(receipt), {{"app_sessions", runs}}, {}}; }

// The clock starts at 10:00 UTC, so adding 14h lands exactly on midnight: one second earlier still
// keys the same day and midnight keys the next one. Any time before the epoch clamps to the first
// epoch day.
TEST(UsageDayKeys, AreUtcDatesClampedAt1970) {
  EXPECT_EQ(ledger::utc_day_key(march_7), "2026-03-07");
  EXPECT_EQ(ledger::utc_day_key(march_7 + 14h - 1s), "2026-03-07");
  EXPECT_EQ(ledger::utc_day_key(march_7 + 14h), "2026-03-08");
  EXPECT_EQ(ledger::utc_day_key(base::WallTime{} - 5s), "1970-01-01");
  // The cutoff key lies 34 days before the given time, which matches the rolling test below, where
  // a day 34 days old is kept and one 35 days old is dropped.
  EXPECT_EQ(ledger::utc_day_key_days_ago(march_7), "2026-02-01");
  // Receipt ids are 32 lowercase hex characters, and two calls in a row give different ids.
  const std::string id = ledger::random_hex_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, ledger::random_hex_id());
}

// Each border value (60, 300, 900, 3600 and 14400 seconds) opens the next bucket, and even the
// largest uint64 stays in the top bucket.
TEST(UsageBuckets, BordersFallIntoTheUpperBucket) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "under_1m"},       {59, "under_1m"},      {60, "1_to_5m"},   {299, "1_to_5m"},
      {300, "5_to_15m"},     {899, "5_to_15m"},     {900, "15_to_60m"}, {3'599, "15_to_60m"},
      {3'600, "1_to_4h"},    {14'399, "1_to_4h"},   {14'400, "over_4h"},
      {std::numeric_limits<std::uint64_t>::max(), "over_4h"},
  };
  // Streaming the seconds makes a failure name the case that broke.
  for (const auto& [seconds, bucket] : cases) EXPECT_EQ(duration_bucket(seconds), bucket) << seconds;
}

// Accepted: an object with one days key, or an array holding one day map; unknown keys are skipped
// at any depth, even when they hold repeated names. Rejected: a day without histograms, a key
// repeated in a day or at the top level, a missing days key, negative or fractional counts, a
// non-string receipt, an array with two elements, trailing text and empty input.
TEST(UsageLedgerFile, ReadsBothFormsAndRejectsTheWholeFileOnAnyFault) {
  const Day day{"ab", {{"app_sessions", 2}}, {{"app_runtime", {{"under_1m", 1}}}}};
  const Ledger expected{{{"2026-03-07", day}}};
  // Every accepted case must decode to exactly this one day, so the cases differ only in the
  // wrapping around it.
  const std::string good_day = R"({"receipt_id":"ab","metrics":{"app_sessions":2},"histograms":{"app_runtime":{"under_1m":1}}})";
  const std::pair<std::string, bool> cases[] = {
      {R"({"days":{"2026-03-07":)" + good_day + "}}", true},
      {R"([{"2026-03-07":)" + good_day + "}]", true},
      {R"({"extra":[1,{"a":1,"a":2}],"days":{"2026-03-07":{"x":0,"receipt_id":"ab","metrics":{"app_sessions":2},"histograms":{"app_runtime":{"under_1m":1}}}}})",
       true},
      // A name repeated in a count map keeps its later value.
      {R"({"days":{"2026-03-07":{"receipt_id":"ab","metrics":{"app_sessions":9,"app_sessions":2},"histograms":{"app_runtime":{"under_1m":1}}}}})",
       true},
      {R"({"days":{"2026-03-07":{"receipt_id":"ab","metrics":{"app_sessions":2}}}})", false},  // no histograms
      {R"({"days":{"2026-03-07":{"receipt_id":"ab","receipt_id":"ab","metrics":{},"histograms":{}}}})", false},
      {R"({"days":{},"days":{}})", false},
      {R"({"other":{}})", false},
      {R"({"days":{"2026-03-07":{"receipt_id":"ab","metrics":{"app_sessions":-1},"histograms":{}}}})", false},
      {R"({"days":{"2026-03-07":{"receipt_id":"ab","metrics":{"app_sessions":2.0},"histograms":{}}}})", false},
      {R"({"days":{"2026-03-07":{"receipt_id":7,"metrics":{},"histograms":{}}}})", false},
      {R"([{}, {}])", false},
      {R"({"days":{}} x)", false},
      {"", false},
  };
  for (const auto& [text, readable] : cases) {
    const auto ledger = ledger_from_json(text);
    // ASSERT stops the loop before dereferencing a ledger that unexpectedly failed to read.
    ASSERT_EQ(ledger.has_value(), readable) << text;
    if (readable) {
      EXPECT_EQ(*ledger, expected) << text;
    }
  }
}

// Metric names and histogram buckets are written in string order, not insertion order, so
// "1_to_5m" comes before "over_4h". The output must then read back to an equal ledger.
TEST(UsageLedgerFile, WritesMetricNamesInNameOrderAndReadsItsOwnOutput) {
  Ledger ledger;
  ledger.days["2026-03-07"] =
      Day{"ab", {{"route_starts", 1}, {"app_sessions", 2}}, {{"device_connected", {{"over_4h", 1}, {"1_to_5m", 3}}}}};
  const std::string text = ledger_to_json(ledger);
  EXPECT_EQ(text,
            R"({"days":{"2026-03-07":{"receipt_id":"ab","metrics":{"app_sessions":2,"route_starts":1},)"
            R"("histograms":{"device_connected":{"1_to_5m":3,"over_4h":1}}}}})");
  EXPECT_EQ(ledger_from_json(text), ledger);
}

// Each test gets a fresh temporary folder and a virtual clock at the fixed start, and loads the
// Analytics while no ledger file exists yet.
struct UsageCounters : ::testing::Test {
  TempFolder temp{"usage"};
  base::VirtualClock clock{march_7};
  std::shared_ptr<Analytics> analytics = load_analytics_ledger(temp.path() / "analytics.json", clock);

  // Uses .at on the current clock's day key, so calling it before anything was counted today
  // throws and fails the test.
  Day today() const { return analytics->snapshot().days.at(ledger::utc_day_key(clock.wall_now())); }
};

// A zero amount neither creates today's entry nor marks the ledger dirty. Counts saturate: 2 +
// (max − 1) already reaches the uint64 maximum, and adding 5 leaves it there.
TEST_F(UsageCounters, CountsPerUtcDaySaturatingAndIgnoringZero) {
  analytics->count(Metric::route_starts, 0);
  EXPECT_TRUE(analytics->snapshot().days.empty());
  EXPECT_FALSE(analytics->dirty());

  analytics->count(Metric::location_changes, 2);
  analytics->count(Metric::location_changes, std::numeric_limits<std::uint64_t>::max() - 1);
  analytics->count(Metric::location_changes, 5);
  EXPECT_EQ(today().metrics.at("location_changes"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(analytics->dirty());
  const std::string first_receipt = today().receipt_id;

  // At midnight a new day entry starts with a receipt id of its own, while the earlier day stays
  // in the ledger.
  clock.set_wall(march_7 + 14h);  // midnight UTC
  analytics->count(Metric::route_starts, 1);
  const auto days = analytics->snapshot().days;
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days.at("2026-03-08").metrics, (Counts{{"route_starts", 1}}));
  EXPECT_NE(days.at("2026-03-08").receipt_id, first_receipt);
}

// Each device duration adds one device_sessions, adds its seconds to device_connected_seconds, and
// adds one to its bucket: 600 s falls in 5_to_15m and 59 s in under_1m, giving totals of 659 s and
// 2 sessions.
TEST_F(UsageCounters, DurationsCountSessionsSecondsAndBuckets) {
  analytics->record_duration(DurationKind::device, 600);
  analytics->record_duration(DurationKind::device, 59);
  EXPECT_EQ(today().metrics, (Counts{{"device_connected_seconds", 659}, {"device_sessions", 2}}));
  EXPECT_EQ(today().histograms.at("device_connected"), (Counts{{"5_to_15m", 1}, {"under_1m", 1}}));

  // The run length is the 3700 s the clock moved since the ledger was loaded, which falls in
  // 1_to_4h (3600 to 14399 s).
  clock.advance(3'700s);
  analytics->record_run_end();
  EXPECT_EQ(today().metrics.at("app_runtime_seconds"), 3'700u);
  EXPECT_EQ(today().histograms.at("app_runtime"), (Counts{{"1_to_4h", 1}}));
}

// The seeded file holds a day past the cutoff, a day at it, a past day whose only count is zero,
// and an empty today. roll_days returns only the 34-day-old day to offer, drops the too-old day
// and the zero-count day, and keeps today even though it is empty.
TEST_F(UsageCounters, RollingPrunesByAgeEmptinessAndNumber) {
  const auto key_days_ago = [&](int days) { return ledger::utc_day_key(clock.wall_now() - days * 24h); };
  {
    Ledger ledger;
    ledger.days[key_days_ago(35)] = day_with("old", 1);
    ledger.days[key_days_ago(34)] = day_with("kept", 1);
    ledger.days[key_days_ago(2)] = Day{"empty", {{"app_sessions", 0}}, {}};
    ledger.days[key_days_ago(0)] = Day{"today", {}, {}};
    ASSERT_TRUE(base::fs::write_atomic(temp.path() / "analytics.json", ledger_to_json(ledger)));
  }
  analytics = load_analytics_ledger(temp.path() / "analytics.json", clock);
  const auto finished = analytics->roll_days();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].first, key_days_ago(34));
  const auto left = analytics->snapshot().days;
  EXPECT_EQ(left.size(), 2u);  // the offered day and today's (empty but today)
  EXPECT_TRUE(left.contains(key_days_ago(0)));

  // 45 non-empty days on or after the cutoff (the clock ran ahead for a while): the oldest 5 go.
  Ledger crowded;
  // 45 consecutive non-empty days starting today, none of them finished yet.
  for (int ahead = 0; ahead < 45; ++ahead) crowded.days[ledger::utc_day_key(clock.wall_now() + ahead * 24h)] = day_with("x", 1);
  ASSERT_TRUE(base::fs::write_atomic(temp.path() / "analytics.json", ledger_to_json(crowded)));
  analytics = load_analytics_ledger(temp.path() / "analytics.json", clock);
  EXPECT_TRUE(analytics->roll_days().empty());  // all today or later
  const auto kept = analytics->snapshot().days;
  // Trimming to max_ledger_days drops the oldest keys, so with 45 days the first kept key is the
  // one five days ahead.
  EXPECT_EQ(kept.size(), max_ledger_days);
  EXPECT_EQ(kept.begin()->first, ledger::utc_day_key(clock.wall_now() + 5 * 24h));
}

// The seeded day has no histograms, so the whole file is unreadable and the ledger starts empty.
// The first save replaces the file with the current snapshot and clears dirty.
TEST_F(UsageCounters, AnUnreadableFileStartsEmptyAndIsOverwrittenAtTheFirstSave) {
  const auto file = temp.path() / "analytics.json";
  ASSERT_TRUE(base::fs::write_atomic(file, R"({"days":{"2026-03-06":{"receipt_id":"a","metrics":{}}}})"));
  analytics = load_analytics_ledger(file, clock);
  EXPECT_TRUE(analytics->snapshot().days.empty());
  analytics->count(Metric::app_sessions, 1);
  analytics->save();
  EXPECT_FALSE(analytics->dirty());
  EXPECT_EQ(ledger_from_json(*base::fs::read_all(file)), analytics->snapshot());

  // Without a folder, counting works in memory and nothing is written.
  Analytics in_memory;
  in_memory.count(Metric::errors, 1);
  in_memory.save();
  EXPECT_TRUE(in_memory.dirty());
}

// Account source with a fixed token; constructed with no token, it reports that there is no
// account.
class FixedAccount final : public sending::AccountTokenSource {
 public:
  explicit FixedAccount(std::optional<std::string> token) : token_(std::move(token)) {}
  bool has_account() override { return token_.has_value(); }
  std::optional<std::string> bearer_token() override { return token_; }

 private:
  std::optional<std::string> token_;
};

// Seeds three days before today, reloads the ledger, and counts one session today, so today exists
// but is never a finished day to send.
struct UsageUpload : UsageCounters {
  HttpStandIn server;
  // Outlives the pool: a pool thread that hands a coroutine its answer may still be inside that
  // post (waking the context) when the coroutine has already ended.
  asio::io_context io;
  asio::thread_pool pool{2};
  // Sends to the server's URL with the bearer token tok-1.
  sending::AccountService service{server.url(), std::make_shared<FixedAccount>("tok-1")};

  UsageUpload() {
    Ledger ledger;
    ledger.days["2026-03-04"] = day_with("r4", 4);
    ledger.days["2026-03-05"] = day_with("r5", 5);
    ledger.days["2026-03-06"] = day_with("r6", 6);
    EXPECT_TRUE(base::fs::write_atomic(temp.path() / "analytics.json", ledger_to_json(ledger)));
    analytics = load_analytics_ledger(temp.path() / "analytics.json", clock);
    analytics->count(Metric::app_sessions, 1);  // today's run
  }
  // run() returns once the spawned pass completes and leaves the context stopped, so restart is
  // needed before each further pass. get() rethrows any exception the pass ended with.
  void pass() {
    io.restart();
    auto done = asio::co_spawn(io, upload_analytics_once(pool, *analytics, service), asio::use_future);
    io.run();
    done.get();
  }
  // The keys come back in the ledger's map order, that is, sorted oldest first.
  std::vector<std::string> days_left() const {
    std::vector<std::string> keys;
    for (const auto& [key, day] : analytics->snapshot().days) keys.push_back(key);
    return keys;
  }
};

// First pass: the oldest day gets 200 and is removed, the next gets 503 and the pass stops,
// keeping it and every later day. Second pass: the failed day is resent first and the third day
// follows. Today is never sent, which makes four requests in all.
TEST_F(UsageUpload, SendsFinishedDaysOldestFirstAndKeepsTheRestAfterAFailure) {
  server.route("POST", "/analytics/desktop",
               std::vector<ScriptedResponse>{{200, {}, ""}, {503, {}, ""}, {204, {}, ""}});
  pass();
  EXPECT_EQ(days_left(), (std::vector<std::string>{"2026-03-05", "2026-03-06", "2026-03-07"}));
  EXPECT_EQ(ledger_from_json(*base::fs::read_all(temp.path() / "analytics.json")), analytics->snapshot());
  pass();  // 204 from here on: the day that failed goes first
  EXPECT_EQ(days_left(), (std::vector<std::string>{"2026-03-07"}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The full body of the first request: schema, receipt, day, version, platform, then the day's
  // metrics and histograms.
  EXPECT_EQ(requests[0].body,
            R"({"schema":1,"receipt_id":"r4","day":"2026-03-04","app_version":"0.3.5","platform":"linux",)"
            R"("metrics":{"app_sessions":4},"histograms":{}})");
  EXPECT_NE(requests[1].body.find(R"("day":"2026-03-05")"), std::string::npos);
  EXPECT_NE(requests[2].body.find(R"("day":"2026-03-05")"), std::string::npos);
  // Every request carries the bearer token and a JSON content type, and no cookie or user agent.
  for (const auto& request : requests) {
    EXPECT_EQ(request.header_values("Authorization"), std::vector<std::string>{"Bearer tok-1"});
    EXPECT_EQ(request.header_values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_TRUE(request.header_values("Cookie").empty());
    EXPECT_TRUE(request.header_values("User-Agent").empty());
  }
}

// Each of 413, 400 and 415 drops its day and the pass moves on to the next, so three requests are
// made and only today is left.
TEST_F(UsageUpload, RefusedDaysAreDroppedAndThePassGoesOn) {
  server.route("POST", "/analytics/desktop", std::vector<ScriptedResponse>{{413, {}, ""}, {400, {}, ""}, {415, {}, ""}});
  pass();
  EXPECT_EQ(days_left(), (std::vector<std::string>{"2026-03-07"}));
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(UsageUpload, WithoutAnAccountOrAServiceNothingIsSentOrPruned) {
  server.route("POST", "/analytics/desktop", ScriptedResponse{200, {}, ""});
  // With no account, nothing is sent or removed, yet the pass still saves the ledger, which was
  // dirty from today's count.
  service.tokens = std::make_shared<FixedAccount>(std::nullopt);
  pass();
  EXPECT_EQ(days_left().size(), 4u);
  EXPECT_FALSE(analytics->dirty());  // a dirty ledger is still saved

  // An empty service URL also sends nothing; the request log stays empty across both passes.
  service = sending::AccountService{"", std::make_shared<FixedAccount>("tok")};
  pass();
  EXPECT_EQ(days_left().size(), 4u);
  EXPECT_TRUE(server.requests().empty());
}

// The 500 answers keep every day in the ledger, so each pass makes exactly one request.
TEST_F(UsageUpload, TheTaskPassesAtOnceThenEveryFifteenMinutes) {
  server.route("POST", "/analytics/desktop", ScriptedResponse{500, {}, ""});
  asio::co_spawn(io, analytics_upload_task(analytics, service, pool, clock), asio::detached);
  // A pass ends when the task sleeps again; only then is nothing left on the pool that would
  // come back to this io_context.
  const auto requests_after_pass = [&](std::size_t wanted) {
    // Polls in 10 ms steps, at most 500 of them, until the wanted request count is reached and the
    // task is sleeping on the virtual clock again.
    for (int i = 0; i < 500 && (server.requests().size() < wanted || clock.sleepers() == 0); ++i) io.run_for(10ms);
    return server.requests().size();
  };
  EXPECT_EQ(requests_after_pass(1), 1u);
  // 899 s is one second short of the fifteen-minute sleep, so no second request may appear yet.
  clock.advance(899s);
  io.run_for(50ms);
  EXPECT_EQ(server.requests().size(), 1u);
  // The extra second completes 900 s and wakes the task for its next pass.
  clock.advance(1s);
  EXPECT_EQ(requests_after_pass(2), 2u);
}

}  // namespace
}  // namespace korvane::app::diagnostics::usage
