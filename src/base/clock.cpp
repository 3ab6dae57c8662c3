/*
 * Implements the clocks. The system clock waits on Asio steady timers. The virtual clock keeps
 * sleepers, each a deadline with a Notify, that advance wakes once elapsed time reaches the
 * deadline. The base wait_until races a notify against sleep_until; the system clock avoids that
 * race with a timer that notifies the caller's own signal.
 */
#include "base/clock.hpp"

#include <algorithm>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async/notify.hpp"

namespace korvane::base {

asio::awaitable<bool> Clock::sleep_for(Duration duration) { return sleep_until(mono_now() + duration); }

asio::awaitable<bool> Clock::wait_until(std::shared_ptr<Notify> wake, MonoTime deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto woke = co_await (wake->wait() || sleep_until(deadline));
  // The first side to complete cancels the other; both sides yield bool, so the variant reduces to
  // the winner's value.
  co_return std::visit([](bool completed) { return completed; }, woke);
}

std::int64_t Clock::unix_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
}

asio::awaitable<bool> SystemClock::sleep_until(MonoTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // Any timer error, such as the abort from a cancelled wait, becomes false.
  co_return !ec;
}

asio::awaitable<bool> SystemClock::wait_until(std::shared_ptr<Notify> wake, MonoTime deadline) {
  // The timer notifies the same signal the caller waits on. Dropping the timer cancels it; its
  // handler holds the signal until it has run.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  timer.async_wait([wake](std::error_code error) {
    // Destroying the timer completes this handler with an error, so nothing is notified.
    if (!error) wake->notify();
  });
  co_return co_await wake->wait();
}

std::shared_ptr<Clock> system_clock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

VirtualClock::VirtualClock(WallTime wall_start) : wall_start_(wall_start) {}

WallTime VirtualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

MonoTime VirtualClock::mono_now() const {
  std::lock_guard lock(mutex_);
  return MonoTime{} + elapsed_;
}

asio::awaitable<bool> VirtualClock::sleep_until(MonoTime deadline) {
  const bool woken = co_await wait_until(std::make_shared<Notify>(), deadline);
  // The extra check makes true mean that virtual time has really reached the deadline.
  co_return woken && mono_now() >= deadline;
}

asio::awaitable<bool> VirtualClock::wait_until(std::shared_ptr<Notify> wake, MonoTime deadline) {
  {
    std::lock_guard lock(mutex_);
    // A deadline already reached returns at once and never touches `wake`.
    if (MonoTime{} + elapsed_ >= deadline) co_return true;
    sleepers_.push_back({deadline, wake});
  }
  const bool woken = co_await wake->wait();
  std::lock_guard lock(mutex_);
  // Removes the entry when the wait ended through another notify or a cancellation; advance has
  // already erased the due ones.
  std::erase_if(sleepers_, [&](const Sleeper& s) { return s.wake == wake; });
  co_return woken;
}

void VirtualClock::advance(Duration duration) {
  std::vector<std::shared_ptr<Notify>> due;
  {
    std::lock_guard lock(mutex_);
    elapsed_ += duration;
    const MonoTime now = MonoTime{} + elapsed_;
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      if (it->deadline <= now) {
        due.push_back(it->wake);
        it = sleepers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& wake : due) wake->notify();
}

void VirtualClock::set_wall(WallTime wall) {
  std::lock_guard lock(mutex_);
  // Shifts the start so that wall_now returns `wall` now and later advances add to it. Setting T
  // at 10 s elapsed stores T minus 10 s.
  wall_start_ = wall - std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

std::size_t VirtualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

}  // namespace korvane::base
