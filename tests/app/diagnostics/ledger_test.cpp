#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/diagnostics/ledger/counts_ledger.hpp"
#include "app/diagnostics/ledger/day_key.hpp"
#include "base/panic.hpp"
#include "diagnostics_fixture.hpp"

namespace korvane::app::diagnostics::ledger {
namespace {

using testing::utc;

TEST(DayKey, UtcCalendarDates) {
  const struct {
    base::WallTime now;
    const char* key;
    const char* days_ago;
  } cases[] = {
      {utc(2026, 12, 13, 23, 59, 59), "2026-12-13", "2026-11-09"},
      {utc(2026, 12, 14), "2026-12-14", "2026-11-10"},
      {utc(2024, 2, 29, 12), "2024-02-29", "2024-01-26"},
      {utc(1970, 1, 1), "1970-01-01", "1970-01-01"},
      {utc(1969, 12, 31, 23), "1970-01-01", "1970-01-01"},
      {utc(2000, 3, 1), "2000-03-01", "2000-01-27"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utc_day_key(c.now), c.key);
    EXPECT_EQ(utc_day_key_days_ago(c.now), c.days_ago) << c.key;
  }
}

TEST(DayKey, RandomIdsAre32LowerHexDigitsAndDiffer) {
  const auto a = random_hex_id();
  const auto b = random_hex_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

AttemptRow row(std::string surface = "app", std::string kind = "tunnel_failed") {
  return AttemptRow{"connect", "failed", "tunnel", std::move(kind), "17.4", "iPhone15,2", "usbmuxd", std::move(surface), 1};
}

class Ledger : public testing::DiagnosticsFolder {
 protected:
  CountsLedger memory() { return CountsLedger(std::nullopt, clock); }
  Days days(CountsLedger& ledger) { return *ledger.days.lock(); }
  Day today(CountsLedger& ledger) { return days(ledger).at(utc_day_key(clock->wall_now())); }
};

TEST_F(Ledger, FirstRecordOfTheDayCreatesItWithOneReceiptAndMidnightStartsANewDay) {
  auto ledger = memory();
  ledger_count_error(ledger, "app", "tunnel_failed");
  const auto receipt = today(ledger).receipt_id;
  EXPECT_EQ(receipt.size(), 32u);
  ledger_count_error(ledger, "app", "tunnel_failed");
  EXPECT_EQ(today(ledger).receipt_id, receipt);
  EXPECT_EQ(today(ledger).errors.at("app").at("tunnel_failed"), 2u);

  clock->set_wall(utc(2026, 12, 13, 23, 59, 59));
  ledger_bump(ledger, Counter::crashes);
  EXPECT_EQ(days(ledger).size(), 1u);
  clock->set_wall(utc(2026, 12, 14));
  ledger_bump(ledger, Counter::crashes);
  const auto all = days(ledger);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("2026-12-13").crashes, 1u);
  EXPECT_EQ(all.at("2026-12-14").crashes, 1u);
  EXPECT_NE(all.at("2026-12-14").receipt_id, receipt);
}

TEST_F(Ledger, NewCodesBeyondSixtyOneEntriesCountAsOther) {
  auto ledger = memory();
  for (int i = 0; i < 31; ++i) ledger_count_error(ledger, "onboarding", "code_" + std::to_string(i));
  for (int i = 0; i < 30; ++i) ledger_count_error(ledger, "app", "code_" + std::to_string(i));
  ledger_count_error(ledger, "app", "fresh_code");  // 61 entries already: "other"
  ledger_count_error(ledger, "app", "code_3");      // present: its own name
  ledger_count_error(ledger, "launch", "another");  // "other" under its own surface
  const auto day = today(ledger);
  EXPECT_EQ(day.errors.at("app").count("fresh_code"), 0u);
  EXPECT_EQ(day.errors.at("app").at("other"), 1u);
  EXPECT_EQ(day.errors.at("app").at("code_3"), 2u);
  EXPECT_EQ(day.errors.at("launch").at("other"), 1u);
  std::size_t entries = 0;
  for (const auto& [surface, codes] : day.errors) entries += codes.size();
  EXPECT_EQ(entries, 63u);
}

TEST_F(Ledger, CountsStopAtTheirCaps) {
  Days stored;
  Day day{.receipt_id = "r"};
  day.errors["app"]["kind_a"] = max_error_count;
  day.crashes = max_counter;
  day.unclean_exits = max_counter - 1;
  auto capped = row();
  capped.n = max_row_count - 1;
  day.attempts.push_back(capped);
  stored.emplace(utc_day_key(clock->wall_now()), day);
  CountsLedger ledger(std::nullopt, clock, stored);

  ledger_count_error(ledger, "app", "kind_a");
  ledger_bump(ledger, Counter::crashes);
  ledger_bump(ledger, Counter::unclean_exits);
  ledger_bump(ledger, Counter::unclean_exits);
  auto twice = row();
  twice.n = 2;
  ledger_add_row(ledger, twice);
  const auto after = today(ledger);
  EXPECT_EQ(after.errors.at("app").at("kind_a"), max_error_count);
  EXPECT_EQ(after.crashes, max_counter);
  EXPECT_EQ(after.unclean_exits, max_counter);
  EXPECT_EQ(after.attempts.at(0).n, max_row_count);
}

TEST_F(Ledger, AttemptRowsMergeByTheirEightTextsUpToTwoHundred) {
  auto ledger = memory();
  ledger_add_row(ledger, row("app"));
  ledger_add_row(ledger, row("app"));
  ledger_add_row(ledger, row("onboarding"));
  auto rows = today(ledger).attempts;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].n, 2u);
  EXPECT_EQ(rows[1].surface, "onboarding");

  for (int i = 2; i < 200; ++i) ledger_add_row(ledger, row("app", "kind_" + std::to_string(i)));
  ASSERT_EQ(today(ledger).attempts.size(), 200u);
  ledger.changed = false;
  ledger_add_row(ledger, row("app", "one_too_many"));
  EXPECT_EQ(today(ledger).attempts.size(), 200u);
  EXPECT_TRUE(ledger.changed);  // a dropped row still marks the ledger changed
  ledger_add_row(ledger, row("app"));
  EXPECT_EQ(today(ledger).attempts[0].n, 3u);
}

TEST_F(Ledger, DaysToSendPrunesAndAnswersOnlyFinishedDaysWithCounts) {
  clock->set_wall(utc(2026, 12, 13, 8));
  Days stored;
  const Day counted{.receipt_id = "c", .crashes = 1};
  const Day empty{.receipt_id = "e"};
  stored.emplace("2026-11-08", counted);  // 35 days ago: gone even with counts
  stored.emplace("2026-11-09", counted);  // exactly 34 days ago: sent
  stored.emplace("2026-12-01", empty);    // empty and finished: gone unsent
  stored.emplace("2026-12-12", counted);
  stored.emplace("2026-12-13", counted);  // today: kept, never sent
  stored.emplace("2026-12-20", counted);  // clock set back: kept until it is past
  CountsLedger ledger(std::nullopt, clock, stored);

  const auto due = ledger_days_to_send(ledger);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].first, "2026-11-09");
  EXPECT_EQ(due[1].first, "2026-12-12");
  EXPECT_EQ(due[1].second, counted);
  std::vector<std::string> kept;
  for (const auto& [key, day] : days(ledger)) kept.push_back(key);
  EXPECT_EQ(kept, (std::vector<std::string>{"2026-11-09", "2026-12-12", "2026-12-13", "2026-12-20"}));
  EXPECT_FALSE(ledger.changed);  // pruning alone writes nothing

  ledger_forget_day(ledger, "2026-11-09");
  EXPECT_TRUE(ledger.changed);
  EXPECT_EQ(days(ledger).count("2026-11-09"), 0u);
}

TEST_F(Ledger, KeepsTheFortyNewestDays) {
  // 34 days back to today, and ten days ahead of a clock that was set back.
  Days stored;
  for (unsigned d = 9; d <= 30; ++d) stored.emplace(utc_day_key(utc(2026, 11, d)), Day{.receipt_id = "r", .crashes = 1});
  for (unsigned d = 1; d <= 23; ++d) stored.emplace(utc_day_key(utc(2026, 12, d)), Day{.receipt_id = "r", .crashes = 1});
  ASSERT_EQ(stored.size(), 45u);
  CountsLedger ledger(std::nullopt, clock, stored);
  const auto due = ledger_days_to_send(ledger);
  EXPECT_EQ(days(ledger).size(), 40u);
  EXPECT_EQ(days(ledger).begin()->first, "2026-11-14");
  ASSERT_EQ(due.size(), 29u);
  EXPECT_EQ(due.back().first, "2026-12-12");
}

TEST_F(Ledger, SavesByteExactCompactJsonAndReadsItBack) {
  const auto path = counts_path(folder / "diagnostics");
  auto ledger = load_counts_ledger(path, clock);
  save_counts_ledger(ledger);
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing changed: nothing written

  ledger_count_error(ledger, "onboarding", "map_gl_lost");
  ledger_count_error(ledger, "app", "tunnel_failed");
  ledger_count_error(ledger, "app", "connect_timeout");
  ledger_add_row(ledger, row());
  ledger_bump(ledger, Counter::reports_dropped);
  {
    auto days = ledger.days.lock();
    days->begin()->second.receipt_id = "0123456789abcdef0123456789abcdef";
  }
  save_counts_ledger(ledger);
  const std::string golden =
      R"({"days":{"2026-12-13":{"receipt_id":"0123456789abcdef0123456789abcdef","errors":{"app":{"connect_timeout":1,)"
      R"("tunnel_failed":1},"onboarding":{"map_gl_lost":1}},"attempts":[{"attempt":"connect","outcome":"failed",)"
      R"("step":"tunnel","kind":"tunnel_failed","ios":"17.4","model":"iPhone15,2","service":"usbmuxd",)"
      R"("surface":"app","n":1}],"crashes":0,"unclean_exits":0,"reports_dropped":1}}})";
  EXPECT_EQ(read(path), golden);
  EXPECT_FALSE(ledger.changed);

  auto again = load_counts_ledger(path, clock);
  EXPECT_EQ(days(again), days(ledger));
  EXPECT_FALSE(again.changed);
}

TEST_F(Ledger, AFailedWriteKeepsTheChangeForTheNextSave) {
  // The folder the file should go into is a file: every write fails.
  write(folder / "diagnostics", "not a folder");
  const auto path = counts_path(folder / "diagnostics");
  auto ledger = load_counts_ledger(path, clock);
  ledger_bump(ledger, Counter::unclean_exits);
  save_counts_ledger(ledger);
  EXPECT_TRUE(ledger.changed);
  std::filesystem::remove(folder / "diagnostics");
  save_counts_ledger(ledger);
  EXPECT_FALSE(ledger.changed);
  EXPECT_NE(read(path).find("\"unclean_exits\":1"), std::string::npos);
}

TEST_F(Ledger, ClearEmptiesMemoryAndDeletesTheFile) {
  const auto path = counts_path(folder);
  auto ledger = load_counts_ledger(path, clock);
  ledger_bump(ledger, Counter::crashes);
  save_counts_ledger(ledger);
  ASSERT_TRUE(std::filesystem::exists(path));
  ledger_bump(ledger, Counter::crashes);
  clear_counts_ledger(ledger);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(days(ledger).empty());
  EXPECT_FALSE(ledger.changed);
}

TEST(CountsFile, ReadingRules) {
  const std::string day = R"({"receipt_id":"r"})";
  const struct {
    std::string text;
    bool readable;
  } cases[] = {
      {R"({"days":{}})", true},
      {R"({"days":{"2026-12-13":)" + day + "}}", true},
      {R"({"days":{"2026-12-13":)" + day + R"(},"other":[1,{"x":2}]})", true},  // unknown keys
      {R"({"days":{"2026-12-13":{"receipt_id":"r","errors":{"app":{"a":1,"a":2}}}}})", true},
      {R"({"days":{"d":)" + day + R"(,"d":)" + day + "}}", true},
      {" \n{\"days\":{}}\t ", true},
      {R"({"days":{"2026-12-13":{"errors":{}}}})", false},  // no receipt_id
      {R"({"days":{"2026-12-13":{"receipt_id":"r","receipt_id":"s"}}})", false},
      {R"({"days":{},"days":{}})", false},
      {R"({})", false},
      {R"({"days":{}} x)", false},
      {R"({"days":{"2026-12-13":{"receipt_id":"r","crashes":-1}}})", false},
      {R"({"days":{"2026-12-13":{"receipt_id":"r","crashes":1.0}}})", false},
      {R"({"days":{"2026-12-13":{"receipt_id":"r","crashes":null}}})", false},
      {R"({"days":{"2026-12-13":{"receipt_id":"r","errors":{"app":{"a":"1"}}}}})", false},
      {R"({"days":{"2026-12-13":{"receipt_id":"r","attempts":[{"attempt":"connect"}]}}})", false},
      {R"({"days":{"2026-12-13":{"receipt_id":"r","attempts":[{"attempt":"a","outcome":"o","step":"s","kind":"k",)"
       R"("ios":"i","model":"m","service":"v","surface":"app","n":1,"n":2}]}}})",
       false},
      {R"({"days":[]})", false},
      {R"([])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_counts(c.text).has_value(), c.readable) << c.text;

  const auto repeated = parse_counts(R"({"days":{"2026-12-13":{"receipt_id":"r","errors":{"app":{"a":1,"a":7}}}}})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->at("2026-12-13").errors.at("app").at("a"), 7u);
}

TEST_F(Ledger, AnUnreadableFileGivesAnEmptyLedgerAndStaysUntilTheNextChange) {
  const auto path = counts_path(folder);
  const std::string broken = R"({"days":{"2026-12-01":{"crashes":3}}})";
  write(path, broken);
  auto ledger = load_counts_ledger(path, clock);
  EXPECT_TRUE(days(ledger).empty());
  save_counts_ledger(ledger);
  EXPECT_EQ(read(path), broken);
  ledger_bump(ledger, Counter::crashes);
  save_counts_ledger(ledger);
  EXPECT_NE(read(path), broken);
}

TEST_F(Ledger, APoisonedLockLosesCountsButNeverFails) {
  auto ledger = memory();
  try {
    auto guard = ledger.days.lock();
    throw base::TaskPanic{"boom"};
  } catch (const base::TaskPanic&) {
  }
  ASSERT_TRUE(ledger.days.poisoned());
  ledger_count_error(ledger, "app", "x");
  ledger_bump(ledger, Counter::crashes);
  ledger_add_row(ledger, row());
  EXPECT_TRUE(ledger_days_to_send(ledger).empty());
  EXPECT_FALSE(ledger.changed);
}

}  // namespace
}  // namespace korvane::app::diagnostics::ledger
