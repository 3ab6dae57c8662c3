#include <gtest/gtest.h>

#include "app/diagnostics/queue/report_queue.hpp"
#include "base/panic.hpp"
#include "diagnostics_fixture.hpp"

namespace korvane::app::diagnostics::queue {
namespace {

Entry entry(std::string id, bool crash = false, std::size_t body_bytes = 10, std::uint64_t queued_at = 1'000) {
  return Entry{std::move(id), std::string(body_bytes, 'x'), crash, queued_at, 0, 0};
}

std::vector<std::string> ids(ReportQueue& queue) {
  std::vector<std::string> out;
  for (const auto& e : *queue.entries.lock()) out.push_back(e.report_id);
  return out;
}

class Queue : public testing::DiagnosticsFolder {};

TEST(QueuePush, EvictsTheOldestNonCrashReportBeyondFifty) {
  ReportQueue queue(std::nullopt);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(queue_push(queue, entry("r" + std::to_string(i), i == 0)), 0u);
  EXPECT_EQ(queue_push(queue, entry("r50")), 1u);
  const auto left = ids(queue);
  ASSERT_EQ(left.size(), 50u);
  EXPECT_EQ(left[0], "r0");  // the crash report stays
  EXPECT_EQ(left[1], "r2");
  EXPECT_EQ(left.back(), "r50");
}

TEST(QueuePush, CrashReportsGoLastAndANewReportMayEvictItself) {
  ReportQueue queue(std::nullopt);
  for (int i = 0; i < 50; ++i) queue_push(queue, entry("c" + std::to_string(i), true));
  EXPECT_EQ(queue_push(queue, entry("plain")), 1u);
  EXPECT_EQ(ids(queue).back(), "c49");
  EXPECT_EQ(queue_push(queue, entry("c50", true)), 1u);
  EXPECT_EQ(ids(queue).front(), "c1");
  EXPECT_EQ(ids(queue).back(), "c50");
}

TEST(QueuePush, AnOversizedBodyEvictsEveryOlderReportThenItself) {
  ReportQueue queue(std::nullopt);
  for (int i = 0; i < 5; ++i) queue_push(queue, entry("r" + std::to_string(i)));
  queue_push(queue, entry("crash", true));
  EXPECT_EQ(queue_push(queue, entry("huge", false, 300'000)), 6u);
  EXPECT_EQ(ids(queue), std::vector<std::string>{"crash"});

  ReportQueue bytes(std::nullopt);
  queue_push(bytes, entry("a", false, 131'072));
  EXPECT_EQ(queue_push(bytes, entry("b", false, 131'072)), 0u);  // exactly the limit
  EXPECT_EQ(queue_push(bytes, entry("c", false, 1)), 1u);
  EXPECT_EQ(ids(bytes), (std::vector<std::string>{"b", "c"}));
}

TEST(QueueNextDue, DropsStaleEntriesAndSkipsThoseNotYetDue) {
  const std::uint64_t now = 10'000'000;
  ReportQueue queue(std::nullopt, {
                                      Entry{"too_old", "b", false, now - 604'800, 0, 0},
                                      Entry{"old_enough", "b", false, now - 604'799, 0, now + 5},
                                      Entry{"tried_out", "b", false, now, 20, 0},
                                      Entry{"future", "b", false, now + 100, 19, 0},
                                      Entry{"later", "b", false, now, 1, now},
                                  });
  const auto due = queue_next_due(queue, now);
  EXPECT_EQ(due.dropped, 2u);
  ASSERT_TRUE(due.entry);
  EXPECT_EQ(due.entry->report_id, "future");  // queued "in the future": age 0, and due
  EXPECT_EQ(ids(queue), (std::vector<std::string>{"old_enough", "future", "later"}));
}

TEST(QueueRetryLater, BacksOffByTriesOrTakesTheServiceDelay) {
  const std::uint64_t now = 5'000;
  const std::uint64_t expected[] = {60, 300, 1'800, 7'200, 21'600, 21'600};
  ReportQueue queue(std::nullopt, {entry("a"), entry("b")});
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    queue_retry_later(queue, "a", now, std::nullopt);
    const auto stored = queue.entries.lock()->front();
    EXPECT_EQ(stored.tries, i + 1);
    EXPECT_EQ(stored.next_try, now + expected[i]) << "after failure " << i + 1;
  }
  queue_retry_later(queue, "b", now, 0);
  EXPECT_EQ(queue_next_due(queue, now).entry->report_id, "b");
  queue_retry_later(queue, "b", now, 86'400 * 365);
  EXPECT_EQ(queue.entries.lock()->back().next_try, now + 86'400 * 365);
  queue_retry_later(queue, "missing", now, std::nullopt);
  EXPECT_EQ(queue_len(queue), 2u);
}

TEST_F(Queue, EveryChangeRewritesByteExactCompactJson) {
  const auto path = queue_path(folder / "diagnostics");
  auto queue = load_queue(path);
  queue_push(queue, Entry{"0123456789abcdef0123456789abcdef", R"({"schema":1,"text":"a\"b"})", false, 1'765'000'000, 0, 0});
  queue_push(queue, Entry{"fedcba9876543210fedcba9876543210", "{}", true, 1'765'000'100, 0, 0});
  queue_retry_later(queue, "0123456789abcdef0123456789abcdef", 1'765'000'200, std::nullopt);
  const std::string golden =
      R"({"entries":[{"report_id":"0123456789abcdef0123456789abcdef","body":"{\"schema\":1,\"text\":\"a\\\"b\"}",)"
      R"("crash":false,"queued_at":1765000000,"tries":1,"next_try":1765000260},)"
      R"({"report_id":"fedcba9876543210fedcba9876543210","body":"{}","crash":true,"queued_at":1765000100,)"
      R"("tries":0,"next_try":0}]})";
  EXPECT_EQ(read(path), golden);
  auto again = load_queue(path);
  EXPECT_EQ(*again.entries.lock(), *queue.entries.lock());

  queue_remove(queue, "not-queued");  // rewrites the file unchanged
  EXPECT_EQ(read(path), golden);
  queue_remove(queue, "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(read(path).find("fedcba"), std::string::npos);
}

TEST_F(Queue, ClearDeletesTheFileAndTheNextPushWritesItAgain) {
  const auto path = queue_path(folder);
  auto queue = load_queue(path);
  queue_push(queue, entry("a"));
  ASSERT_TRUE(std::filesystem::exists(path));
  queue_clear(queue);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(queue_len(queue), 0u);
  queue_push(queue, entry("b"));
  EXPECT_NE(read(path).find("\"b\""), std::string::npos);
}

TEST(QueueFile, ReadingRules) {
  const std::string minimal = R"({"report_id":"a","body":"{}","crash":false,"queued_at":5})";
  const struct {
    std::string text;
    bool readable;
  } cases[] = {
      {R"({"entries":[]})", true},
      {R"({"entries":[)" + minimal + "]}", true},
      {R"({"entries":[{"report_id":"a","body":"{}","crash":false,"queued_at":5,"extra":[1]}],"x":1})", true},
      {R"({"entries":[{"report_id":"a","body":"{}","crash":false,"queued_at":5,"tries":4294967295}]})", true},
      {R"({"entries":[{"report_id":"a","body":"{}","crash":false,"queued_at":5,"tries":4294967296}]})", false},
      {R"({"entries":[{"report_id":"a","body":"{}","crash":false}]})", false},
      {R"({"entries":[{"report_id":"a","body":"{}","crash":0,"queued_at":5}]})", false},
      {R"({"entries":[{"report_id":"a","report_id":"b","body":"{}","crash":false,"queued_at":5}]})", false},
      {R"({"entries":[{"report_id":"a","body":"{}","crash":false,"queued_at":-5}]})", false},
      {R"({"entries":[{"report_id":"a","body":"{}","crash":false,"queued_at":5,"next_try":null}]})", false},
      {R"({"entries":[]}{})", false},
      {R"({"entries":{}})", false},
      {R"({})", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_queue(c.text).has_value(), c.readable) << c.text;

  const auto loaded = parse_queue(R"({"entries":[)" + minimal + "]}");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->at(0).tries, 0u);
  EXPECT_EQ(loaded->at(0).next_try, 0u);
}

TEST_F(Queue, AMissingOrUnreadableFileGivesAnEmptyQueueAndLoadingAppliesNoLimit) {
  auto missing = load_queue(folder / "none.json");
  EXPECT_EQ(queue_len(missing), 0u);
  write(folder / "broken.json", R"({"entries":[{"report_id":"a"}]})");
  auto broken = load_queue(folder / "broken.json");
  EXPECT_EQ(queue_len(broken), 0u);

  std::string many = R"({"entries":[)";
  for (int i = 0; i < 60; ++i) {
    if (i > 0) many += ',';
    many += R"({"report_id":"r)" + std::to_string(i) + R"(","body":"{}","crash":false,"queued_at":5})";
  }
  many += "]}";
  write(folder / "many.json", many);
  auto over_full = load_queue(folder / "many.json");
  EXPECT_EQ(queue_len(over_full), 60u);
  EXPECT_EQ(queue_push(over_full, entry("new")), 11u);
}

TEST_F(Queue, APoisonedLockDropsPushesAndAnswersNothing) {
  const auto path = queue_path(folder);
  auto queue = load_queue(path);
  queue_push(queue, entry("a"));
  try {
    auto guard = queue.entries.lock();
    throw base::TaskPanic{"boom"};
  } catch (const base::TaskPanic&) {
  }
  EXPECT_EQ(queue_push(queue, entry("b")), 1u);
  EXPECT_FALSE(queue_next_due(queue, 0).entry);
  EXPECT_EQ(queue_len(queue), 0u);
  queue_clear(queue);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace korvane::app::diagnostics::queue
