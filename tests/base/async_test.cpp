/*
 * Exercises the coroutine primitives on a single-threaded asio::io_context, calling run_until_idle
 * after each step so every ready coroutine has run before the next assertion. VirtualClock makes
 * sleeps and deadlines fire only when a test advances time, so timer order is deterministic.
 * Channel, AsyncMutex, OneShot, Watch and Notify are checked for ordering, closing and
 * cancellation. TaskHandle is checked for finishing, joining, cancelling and strand placement. The
 * Runtime, panic and run_blocking tests use real threads, so they poll, block on a future or run
 * in a death-test child instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "base/async/async_mutex.hpp"
#include "base/async/blocking.hpp"
#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/async/watch.hpp"
#include "base/clock.hpp"
#include "base/panic.hpp"
#include "support/async_test.hpp"

namespace korvane::base {
namespace {

using namespace std::chrono_literals;
using korvane::testing::run_until_idle;

// With capacity 2, sends 0 and 1 are buffered and send(2) suspends, so the first run goes idle
// before close() is reached.
TEST(Channel, SendWaitsWhileFullAndReceiverDrainsAfterClose) {
  asio::io_context io;
  Channel<int> channel(2);
  std::vector<int> sent;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) {
      if (co_await channel.send(i)) sent.push_back(i);
    }
    channel.close();
  }, asio::detached);
  run_until_idle(io);
  EXPECT_EQ(sent, (std::vector<int>{0, 1})) << "the third send waits for room";
  // try_send never waits: the buffer still holds 0 and 1 and close() has not run, so it reports
  // full rather than closed.
  EXPECT_EQ(channel.try_send(9), Channel<int>::TrySend::full);

  std::vector<int> received;
  // Each receive frees room and resumes the suspended sender, which sends 2 and 3 and then closes;
  // receive yields an empty optional only once the buffer is drained.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto v = co_await channel.receive()) received.push_back(*v);
  }, asio::detached);
  run_until_idle(io);
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3})) << "buffered values survive close";
  // After close, try_send reports closed even though the buffer now has room.
  EXPECT_EQ(channel.try_send(5), Channel<int>::TrySend::closed);
}

// Both holders are queued on the same io_context; a is spawned first, so it takes the lock first.
TEST(AsyncMutex, OneHolderAtATimeAcrossAwaits) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> steps;
  // The final locked() check shows the lock is released once each holder returns.
  const auto holder = [&](std::string name) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await mutex.acquire());
    AsyncMutex::Guard held(mutex);
    steps.push_back(name + " in");
    co_await asio::post(io, asio::use_awaitable);  // suspended while holding the lock
    steps.push_back(name + " out");
  };
  asio::co_spawn(io, holder("a"), asio::detached);
  asio::co_spawn(io, holder("b"), asio::detached);
  run_until_idle(io);
  // Even though a yields while holding the lock, b's "in" only comes after a's "out", so b was
  // kept waiting.
  EXPECT_EQ(steps, (std::vector<std::string>{"a in", "a out", "b in", "b out"}));
  EXPECT_FALSE(mutex.locked());
}

TEST(OneShot, DeliversReplyOrNothingWhenSenderDropped) {
  auto [tx, rx] = OneShot<std::string>::make();
  tx.send("pong");
  // send ran before receive, so run_coroutine completes at once with the value.
  EXPECT_EQ(korvane::testing::run_coroutine(rx.receive()), "pong");

  auto [dropped_tx, waiting_rx] = OneShot<std::string>::make();
  asio::io_context io;
  // The outer optional is set once receive completes; the inner one is empty when no value came.
  std::optional<std::optional<std::string>> got;
  asio::co_spawn(io, [&, r = waiting_rx]() mutable -> asio::awaitable<void> { got = co_await r.receive(); }, asio::detached);
  run_until_idle(io);
  EXPECT_FALSE(got) << "still waiting while the sender lives";
  { auto gone = std::move(dropped_tx); }
  // The block just above moved the sender into a local that was destroyed at its closing brace;
  // that ends the pending receive without a value.
  run_until_idle(io);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST(Watch, ReaderSeesOnlyTheNewestValue) {
  asio::io_context io;
  Watch<int> watch(0);
  auto reader = watch.subscribe();
  std::vector<int> seen;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (co_await reader.changed()) seen.push_back(reader.borrow());
  }, asio::detached);
  run_until_idle(io);
  // Three publishes with no run in between: the reader wakes once and borrow() sees only 3, so 1
  // and 2 are never observed.
  watch.publish(1);
  watch.publish(2);
  watch.publish(3);
  run_until_idle(io);
  watch.publish(4);
  run_until_idle(io);
  // After close, changed() yields false, which ends the reader's loop.
  watch.close();
  run_until_idle(io);
  EXPECT_EQ(seen, (std::vector<int>{3, 4}));
}

TEST(VirtualClock, SleepersWakeOnlyWhenTimeIsAdvanced) {
  asio::io_context io;
  VirtualClock clock;
  std::vector<std::string> order;
  auto sleeper = [&](std::chrono::milliseconds d, std::string name) -> asio::awaitable<void> {
    if (co_await clock.sleep_for(d)) order.push_back(name);
  };
  // "two" is spawned first but sleeps longer, so wake order follows the deadline, not spawn order.
  asio::co_spawn(io, sleeper(2s, "two"), asio::detached);
  asio::co_spawn(io, sleeper(1s, "one"), asio::detached);
  run_until_idle(io);
  EXPECT_EQ(clock.sleepers(), 2u);
  // 999ms is 1ms short of the shorter sleep.
  clock.advance(999ms);
  run_until_idle(io);
  EXPECT_TRUE(order.empty());
  clock.advance(1ms);
  run_until_idle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"one"}));
  clock.advance(5s);
  run_until_idle(io);
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two"}));
  // The advances add up to 999ms + 1ms + 5s = 6s, so the virtual clock started at 1'700'000'000
  // unix seconds.
  EXPECT_EQ(clock.unix_seconds(), 1'700'000'006);
}

// Waiters wake in the order they came; a cancelled waiter leaves the line wherever it stands.
TEST(Notify, WakesWaitersInOrderAndCancelledOnesLeaveTheLine) {
  asio::io_context io;
  Notify notify;
  std::vector<std::string> woken;
  // spawn returns a TaskHandle for the waiter; notify.wait() yields true when woken and false when
  // the task is cancelled.
  auto waiter = [&](std::string name) {
    return spawn(io.get_executor(), [&, name]() -> asio::awaitable<void> {
      woken.push_back(name + (co_await notify.wait() ? " woken" : " cancelled"));
    }, name);
  };
  std::vector<TaskHandle> line;
  for (const char* name : {"a", "b", "c", "d"}) {
    line.push_back(waiter(name));
    // Running after each spawn makes the waiters enqueue strictly in the order a, b, c, d.
    run_until_idle(io);
  }
  line[1].cancel();  // from the middle
  run_until_idle(io);
  line[3].cancel();  // the last
  run_until_idle(io);
  // One notify wakes only the head of the line, a.
  notify.notify();
  run_until_idle(io);
  line.push_back(waiter("e"));  // joins behind c
  run_until_idle(io);
  // With b and d gone, these two notifies wake c and then e.
  notify.notify();
  notify.notify();
  run_until_idle(io);
  // The cancelled entries come first because they were recorded when each cancel ran, before any
  // notify.
  EXPECT_EQ(woken, (std::vector<std::string>{"b cancelled", "d cancelled", "a woken", "c woken", "e woken"}));
  notify.notify();  // nobody waits: remembered for the next wait
  line.push_back(waiter("f"));
  run_until_idle(io);
  EXPECT_EQ(woken.back(), "f woken");
}

// A wait on a signal bounded by a deadline ends with whichever comes first, on either clock.
TEST(Clock, WaitUntilEndsAtTheNotifyOrTheDeadline) {
  asio::io_context io;
  VirtualClock virtual_clock;
  SystemClock system_clock;
  std::vector<std::string> ended;
  auto waiter = [&](Clock& clock, std::shared_ptr<Notify> wake, MonoTime deadline,
                    std::string name) -> asio::awaitable<void> {
    // The result is truthy whether the notify or the deadline ends the wait, so ended records both
    // kinds.
    if (co_await clock.wait_until(std::move(wake), deadline)) ended.push_back(name);
  };
  auto notified = std::make_shared<Notify>();
  auto timed = std::make_shared<Notify>();
  asio::co_spawn(io, waiter(virtual_clock, notified, virtual_clock.mono_now() + 1h, "notified"), asio::detached);
  asio::co_spawn(io, waiter(virtual_clock, timed, virtual_clock.mono_now() + 2s, "deadline"), asio::detached);
  run_until_idle(io);
  // A wait bounded by a notify still counts as a virtual-clock sleeper while it is pending.
  EXPECT_EQ(virtual_clock.sleepers(), 2u);
  notified->notify();
  run_until_idle(io);
  EXPECT_EQ(ended, (std::vector<std::string>{"notified"}));
  // Ending by notify also withdraws that waiter's deadline, leaving only the 2s waiter asleep.
  EXPECT_EQ(virtual_clock.sleepers(), 1u);
  // 1999ms is 1ms short of the 2s deadline.
  virtual_clock.advance(1999ms);
  run_until_idle(io);
  EXPECT_EQ(ended.size(), 1u);
  virtual_clock.advance(1ms);
  run_until_idle(io);
  EXPECT_EQ(ended, (std::vector<std::string>{"notified", "deadline"}));
  EXPECT_EQ(virtual_clock.sleepers(), 0u);

  // The system clock: a signal notified before a far deadline, and a deadline already passed.
  ended.clear();
  auto early = std::make_shared<Notify>();
  // A notify with nobody waiting is remembered, so this wait ends at once instead of after an
  // hour.
  early->notify();
  asio::co_spawn(io, waiter(system_clock, early, system_clock.mono_now() + 1h, "notified"), asio::detached);
  run_until_idle(io);
  // A deadline equal to now has already passed on the real clock by the time the wait starts.
  asio::co_spawn(io, waiter(system_clock, std::make_shared<Notify>(), system_clock.mono_now(), "deadline"),
                 asio::detached);
  run_until_idle(io);
  EXPECT_EQ(ended, (std::vector<std::string>{"notified", "deadline"}));
}

// A receiver that waits on a signal of its own hears of every value and of the close.
TEST(Channel, WatcherHearsArrivalsAndTheClose) {
  asio::io_context io;
  Channel<int> channel(4);
  auto watcher = std::make_shared<Notify>();
  // The channel signals this Notify on each arrival and on close, so the watcher never has to
  // block in receive.
  channel.watch_arrivals(watcher);
  std::vector<std::string> heard;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      // false means the wait was cancelled rather than signalled.
      if (!co_await watcher->wait()) co_return;
      while (auto value = channel.try_receive()) heard.push_back(std::to_string(*value));
      if (channel.closed()) {
        heard.push_back("closed");
        co_return;
      }
    }
  }, asio::detached);
  run_until_idle(io);
  EXPECT_EQ(channel.try_send(1), Channel<int>::TrySend::sent);
  run_until_idle(io);
  // The buffer has room, so send completes without suspending and signals the watcher.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await channel.send(2); }, asio::detached);
  run_until_idle(io);
  // Close signals the watcher too; after draining, closed() ends the loop with the "closed" entry.
  channel.close();
  run_until_idle(io);
  EXPECT_EQ(heard, (std::vector<std::string>{"1", "2", "closed"}));
}

TEST(TaskHandle, FinishWatchersAreNotifiedOnceTheTaskEnds) {
  asio::io_context io;
  VirtualClock clock;
  auto handle = spawn(io.get_executor(), [&]() -> asio::awaitable<void> { co_await clock.sleep_for(1s); }, "sleeper");
  auto before = std::make_shared<Notify>();
  // The finish watcher is registered while the task is still sleeping.
  handle.notify_when_finished(before);
  std::optional<bool> woken;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { woken = co_await before->wait(); }, asio::detached);
  run_until_idle(io);
  EXPECT_FALSE(woken);
  clock.advance(1s);
  run_until_idle(io);
  ASSERT_TRUE(woken);
  // true means a real wake-up rather than a cancelled wait.
  EXPECT_TRUE(*woken);

  // Watching a task that has already finished, or no task at all, wakes at once.
  for (const TaskHandle& finished : {handle, TaskHandle()}) {
    auto after = std::make_shared<Notify>();
    finished.notify_when_finished(after);
    std::optional<bool> at_once;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { at_once = co_await after->wait(); }, asio::detached);
    run_until_idle(io);
    EXPECT_TRUE(at_once && *at_once);
  }
}

TEST(TaskHandle, CancelEndsASleepingTaskAndJoinReturns) {
  asio::io_context io;
  VirtualClock clock;
  bool woke = false;
  auto handle = spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    // sleep_for yields false when the sleep is cut short, so woke stays false after cancel.
    woke = co_await clock.sleep_for(1h);
  }, "sleeper");
  run_until_idle(io);
  EXPECT_FALSE(handle.finished());
  handle.cancel();
  run_until_idle(io);
  EXPECT_TRUE(handle.finished());
  EXPECT_FALSE(woke);

  bool joined = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // join on a handle that has already finished still completes, which sets joined.
    co_await handle.join();
    joined = true;
  }, asio::detached);
  run_until_idle(io);
  EXPECT_TRUE(joined);
}

// A task spawned from inside another runs on a strand of its own straight on the io_context,
// not on a strand nested in its parent's, through which every wake-up would pass twice.
TEST(TaskHandle, TaskSpawnedInsideATaskGetsAStrandOnTheIoContext) {
  using Strand = asio::strand<asio::io_context::executor_type>;
  asio::io_context io;
  std::optional<bool> parent_on_io_strand;
  std::optional<bool> child_on_io_strand;
  TaskHandle child;
  // target() is non-null only for a strand directly over the io_context executor, so a strand
  // wrapped around the parent's strand does not match.
  auto on_io_strand = [&io](const asio::any_io_executor& executor) {
    const auto* strand = executor.target<Strand>();
    return strand != nullptr && strand->get_inner_executor() == io.get_executor();
  };
  spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    const auto parent = co_await asio::this_coro::executor;
    parent_on_io_strand = on_io_strand(parent);
    // The child is given the parent's strand executor, yet it must still end up on a strand
    // straight over io.
    child = spawn(parent, [&]() -> asio::awaitable<void> {
      child_on_io_strand = on_io_strand(co_await asio::this_coro::executor);
    }, "child");
  }, "parent");
  run_until_idle(io);
  ASSERT_TRUE(parent_on_io_strand && child_on_io_strand);
  EXPECT_TRUE(*parent_on_io_strand);
  EXPECT_TRUE(*child_on_io_strand);
  EXPECT_TRUE(child.finished());
}

TEST(TaskHandle, TimeoutRaceWithAwaitableOperators) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  VirtualClock clock;
  Channel<int> never(1);
  std::optional<bool> timed_out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The || operator races the two awaitables and cancels the loser; the variant's index is 1
    // when the sleep wins, because nothing is ever sent on never.
    auto result = co_await (never.receive() || clock.sleep_for(8s));
    timed_out = result.index() == 1;
  }, asio::detached);
  run_until_idle(io);
  clock.advance(8s);
  run_until_idle(io);
  ASSERT_TRUE(timed_out);
  EXPECT_TRUE(*timed_out);
}

TEST(Panic, OffTheMainThreadEndsOnlyTheTask) {
  std::vector<PanicInfo> recorded;
  // The hook is global; it is cleared before the ASSERTs so that a failure cannot leave a hook
  // holding a reference to the local vector.
  add_panic_hook([&](const PanicInfo& info) { recorded.push_back(info); });
  Runtime runtime(2, 1);
  auto handle = runtime.spawn([]() -> asio::awaitable<void> {
    panic("sessions mutex poisoned");
    co_return;
  }, "panicky");
  // Polls for at most 200 × 5ms = 1s, because the task runs on the runtime's own threads.
  for (int i = 0; i < 200 && !handle.finished(); ++i) std::this_thread::sleep_for(5ms);
  clear_panic_hooks();
  ASSERT_TRUE(handle.finished());
  EXPECT_TRUE(handle.panicked());
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].message, "sessions mutex poisoned");
  EXPECT_FALSE(recorded[0].on_main_thread);
}

TEST(Panic, OnTheMainThreadEndsTheProcess) {
  // EXPECT_EXIT runs the block in a child process and expects exit code 101 with the message in
  // its stderr.
  EXPECT_EXIT(
      {
        mark_main_thread();
        panic("config mutex poisoned");
      },
      ::testing::ExitedWithCode(101), "config mutex poisoned");
}

TEST(Blocking, RunsOnThePoolAndResumesWithTheResult) {
  Runtime runtime(1, 2);
  std::promise<std::pair<int, bool>> done;
  const auto caller = std::this_thread::get_id();
  runtime.spawn([&]() -> asio::awaitable<void> {
    const auto worker = std::this_thread::get_id();
    // run_blocking runs the lambda on the blocking pool; it returns 42 only on a thread other than
    // the worker's.
    int value = co_await run_blocking(runtime.blocking_pool(), [&] {
      return std::this_thread::get_id() != worker ? 42 : -1;
    });
    // Comparing with the worker's id again shows the coroutine resumed on the thread it started
    // on.
    done.set_value({value, std::this_thread::get_id() == worker});
  }, "blocking");
  // The test thread blocks on the future until the runtime's threads finish the task.
  auto [value, back_on_worker] = done.get_future().get();
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(back_on_worker);
  EXPECT_NE(caller, std::thread::id{});
}

}  // namespace
}  // namespace korvane::base

namespace korvane::base {
namespace {

// A task waiting for a reply that another task holds must not outlive the runtime's executor:
// shutdown cancels both, and the dropped sender's wake-up reaches a live executor.
TEST(Runtime, ShutdownEndsTasksWaitingOnEachOther) {
  std::atomic<bool> waiter_ended{false};
  {
    Runtime runtime(2, 1);
    auto [tx, rx] = OneShot<int>::make();
    VirtualClock clock;
    // The holder owns the sender through a shared_ptr, so the sender stays alive until the holder
    // task is destroyed.
    runtime.spawn([sender = std::make_shared<OneShot<int>::Sender>(std::move(tx)), &clock]() -> asio::awaitable<void> {
      co_await clock.sleep_for(std::chrono::hours(1));  // holds the sender, never replies
    }, "holder");
    runtime.spawn([receiver = rx, &waiter_ended]() mutable -> asio::awaitable<void> {
      // waiter_ended is set only if receive returns, so shutdown must let the receive complete
      // rather than just drop the suspended waiter.
      co_await receiver.receive();
      waiter_ended = true;
    }, "waiter");
    // Gives both tasks time to start and suspend before shutdown.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    runtime.shutdown();
  }
  // Checked after the runtime and the clock have been destroyed at the closing brace.
  EXPECT_TRUE(waiter_ended);
}

}  // namespace
}  // namespace korvane::base
