#pragma once

// Two small coordination tools for tasks sharing one instruments connection.

#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/notify.hpp"

namespace phonewire::services::dvt {

// A lock that a task may hold across waits (the writer holds it while a frame is written).
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        if (mutex_) mutex_->unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() {
      if (mutex_) mutex_->unlock();
    }
    explicit operator bool() const { return mutex_ != nullptr; }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  // A held guard when the lock is free, an empty one otherwise; waits for nothing, so the free
  // case (the common one) costs no coroutine.
  Guard try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
  }

  // A held guard, or an empty one when the wait was cancelled.
  asio::awaitable<Guard> lock() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!locked_) {
          locked_ = true;
          co_return Guard(this);
        }
      }
      if (!co_await released_.wait()) co_return Guard();
    }
  }

 private:
  void unlock() {
    {
      std::lock_guard lock(mutex_);
      locked_ = false;
    }
    released_.notify();
  }

  std::mutex mutex_;
  bool locked_ = false;
  korvane::base::Notify released_;
};

// A wake-all signal. Waiters subscribe a Notify of their own before they look at the state the
// signal guards, so a fire between their look and their wait is never missed. A fire wakes
// every subscriber once and forgets them.
class Broadcast {
 public:
  void subscribe(const std::shared_ptr<korvane::base::Notify>& waiter) {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [](const auto& weak) { return weak.expired(); });
    subscribers_.push_back(waiter);
  }

  void fire() {
    std::vector<std::weak_ptr<korvane::base::Notify>> woken;
    {
      std::lock_guard lock(mutex_);
      woken.swap(subscribers_);
    }
    for (const auto& weak : woken) {
      if (auto waiter = weak.lock()) waiter->notify();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<korvane::base::Notify>> subscribers_;
};

}  // namespace phonewire::services::dvt
