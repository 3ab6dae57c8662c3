/*
 * Tests heartbeat_task, which answers a phone's marco messages with polos over a fake heartbeat
 * connection. It runs on a virtual clock and gives up when no message arrives in time.
 * HeartbeatHarness spawns the task at construction and feeds it messages through the script's
 * channel. It advances the clock and drains the io_context after each action, and cancels the task
 * on destruction. The shared AliveFlag is what a test reads: the task clears it when it gives up
 * and leaves it set on cancellation.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "base/async/task.hpp"
#include "core/pipeline/heartbeat.hpp"
#include "session_fakes.hpp"
#include "support/async_test.hpp"

namespace korvane::core::testing {
namespace {

using namespace std::chrono_literals;
using korvane::testing::run_until_idle;
using Interval = HeartbeatMessage::Interval;

// A marco carries an unsigned interval in seconds and no command.
HeartbeatMessage marco(std::uint64_t seconds) { return {Interval::unsigned_integer, seconds, std::nullopt}; }
// A message with no interval at all and only a command text.
HeartbeatMessage command(std::string text) { return {Interval::absent, 0, std::move(text)}; }

// A heartbeat task answering a scripted phone on a virtual clock.
struct HeartbeatHarness {
  asio::io_context io;
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  std::shared_ptr<PhoneScript> script = std::make_shared<PhoneScript>();
  // Shared with the task, which stores false into it when the phone fails to keep the heartbeat
  // going.
  AliveFlag alive = std::make_shared<std::atomic<bool>>(true);
  base::TaskHandle task;

  HeartbeatHarness() {
    script->clock = clock;
    script->heartbeat_scripted = true;
    task = base::spawn(
        io.get_executor(),
        [connection = std::make_unique<FakeHeartbeat>(script), alive = alive, clock = clock]() mutable {
          return heartbeat_task(std::move(connection), std::move(alive), std::move(clock));
        },
        "heartbeat");
    // Lets the task reach its first wait before any test moves the clock.
    run_until_idle(io);
  }
  ~HeartbeatHarness() {
    // Cancels before the io_context member is destroyed, and drains it so the cancelled coroutine
    // can unwind.
    task.cancel();
    run_until_idle(io);
  }
  void phone_sends(WireResult<HeartbeatMessage> message) {
    script->heartbeat_messages->try_send(std::move(message));
    run_until_idle(io);
  }
  void advance(base::Duration d) {
    clock->advance(d);
    run_until_idle(io);
  }
  // True when the task is still answering after `d` more, false when it gave up by then.
  bool alive_after(base::Duration d) {
    advance(d);
    return alive->load();
  }
};

TEST(Heartbeat, FirstMarcoMustComeWithinFifteenSeconds) {
  HeartbeatHarness h;
  EXPECT_TRUE(h.alive_after(14s + 900ms));
  // 14.9 s plus 0.1 s reaches exactly 15 s, which is when the first wait runs out.
  EXPECT_FALSE(h.alive_after(100ms));
  EXPECT_TRUE(h.task.finished());
}

TEST(Heartbeat, EachMarcoIsAnsweredAndSetsTheNextWait) {
  const struct {
    std::uint64_t interval;
    base::Duration next_wait;
  } cases[] = {{10, 15s}, {0, 5s}, {std::numeric_limits<std::uint64_t>::max(), 24h * 365}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    HeartbeatHarness h;
    h.phone_sends(marco(c.interval));
    EXPECT_EQ(h.script->polos, 1);
    EXPECT_TRUE(h.alive_after(c.next_wait - 100ms));
    EXPECT_FALSE(h.alive_after(100ms));
  }
}

TEST(Heartbeat, IntervalIsReadBeforeCommand) {
  HeartbeatHarness h;
  // A message with both a valid interval and a command is answered as a marco.
  h.phone_sends(HeartbeatMessage{Interval::unsigned_integer, 10, "SleepyTime"});
  EXPECT_EQ(h.script->polos, 1);
  EXPECT_TRUE(h.alive->load());
}

TEST(Heartbeat, AnythingButAMarcoEndsTheTask) {
  // Each of these arriving after a valid marco has to end the task: a command in any letter case,
  // a negative or non-integer interval, an empty message or a read error.
  const WireResult<HeartbeatMessage> messages[] = {
      command("SleepyTime"),
      command("sleepytime"),
      HeartbeatMessage{Interval::negative_integer, 0, std::nullopt},
      HeartbeatMessage{Interval::not_integer, 0, std::nullopt},
      HeartbeatMessage{},
      std::unexpected(io_error(std::errc::connection_reset)),
  };
  for (const auto& message : messages) {
    HeartbeatHarness h;
    h.phone_sends(marco(10));
    h.phone_sends(message);
    EXPECT_FALSE(h.alive->load());
    // The single polo is the answer to the first marco; the bad message gets none.
    EXPECT_EQ(h.script->polos, 1);
    EXPECT_TRUE(h.task.finished());
  }
}

TEST(Heartbeat, CancellingTheTaskLeavesTheFlagAlone) {
  HeartbeatHarness h;
  h.phone_sends(marco(10));
  h.task.cancel();
  run_until_idle(h.io);
  EXPECT_TRUE(h.task.finished());
  // Cancellation ends the task without clearing the flag, so only a lapse or a bad message marks
  // the phone's heartbeat as dead.
  EXPECT_TRUE(h.alive->load());
}

}  // namespace
}  // namespace korvane::core::testing
