#pragma once

#include <mutex>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/async/notify.hpp"

namespace korvane::base {

// A mutex for coroutines: waiting for it suspends the task instead of blocking its thread, so
// it may be held across awaits. One holder at a time; no fairness beyond what Notify gives.
//
//   if (!co_await mutex.acquire()) co_return;  // cancelled while waiting
//   AsyncMutex::Guard held(mutex);
class AsyncMutex {
 public:
  // Releases an acquired mutex on destruction.
  class Guard {
   public:
    explicit Guard(AsyncMutex& owner) : owner_(&owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_) owner_->release();
    }

   private:
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // True once this caller holds the mutex; false when the wait was cancelled. (No `for (;;)`
  // whose only ways out are co_return: g++ 12 compiles that into a trap in a coroutine.)
  asio::awaitable<bool> acquire() {
    bool woken = true;
    while (woken && !try_acquire()) woken = co_await released_.wait();
    co_return woken;
  }

  bool try_acquire() {
    std::lock_guard lock(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      locked_ = false;
    }
    released_.notify();
  }

  bool locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
  }

 private:
  mutable std::mutex mutex_;
  bool locked_ = false;
  Notify released_;
};

}  // namespace korvane::base
