#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

namespace korvane::base {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Notify;

// The source of time for everything that waits or stamps. Production code uses the system
// clock; tests drive a virtual clock so that every timing rule runs in no real time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime wall_now() const = 0;
  virtual MonoTime mono_now() const = 0;
  // True once `deadline` has passed; false when the waiting operation was cancelled.
  virtual asio::awaitable<bool> sleep_until(MonoTime deadline) = 0;
  asio::awaitable<bool> sleep_for(Duration duration);
  // Waits until `wake` is notified or `deadline` has passed, whichever comes first; false when
  // the waiting operation was cancelled. A deadline that passes after a notify may still leave
  // `wake` notified, so its waiter looks again at whatever it waits for. Clocks that can, do
  // this without racing a sleep against the notify.
  virtual asio::awaitable<bool> wait_until(std::shared_ptr<Notify> wake, MonoTime deadline);
  // Unix seconds of the wall clock.
  std::int64_t unix_seconds() const;
};

class SystemClock final : public Clock {
 public:
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  MonoTime mono_now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<bool> sleep_until(MonoTime deadline) override;
  asio::awaitable<bool> wait_until(std::shared_ptr<Notify> wake, MonoTime deadline) override;
};

// The process-wide system clock.
std::shared_ptr<Clock> system_clock();

// Time moves only when the test says so. Sleepers whose deadline is reached wake on `advance`.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(WallTime wall_start = WallTime{std::chrono::seconds{1'700'000'000}});
  WallTime wall_now() const override;
  MonoTime mono_now() const override;
  asio::awaitable<bool> sleep_until(MonoTime deadline) override;
  asio::awaitable<bool> wait_until(std::shared_ptr<Notify> wake, MonoTime deadline) override;

  void advance(Duration duration);
  void set_wall(WallTime wall);
  std::size_t sleepers() const;

 private:
  struct Sleeper {
    MonoTime deadline;
    std::shared_ptr<Notify> wake;
  };
  mutable std::mutex mutex_;
  Duration elapsed_{};
  WallTime wall_start_;
  std::vector<Sleeper> sleepers_;
};

}  // namespace korvane::base
