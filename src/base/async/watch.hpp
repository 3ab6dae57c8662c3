#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/async/notify.hpp"

namespace korvane::base {

// A value with many readers that only ever want the newest: updates between two reads collapse.
template <typename T>
class Watch {
  struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<std::weak_ptr<Notify>> readers;

    void wake_all() {
      std::erase_if(readers, [](const std::weak_ptr<Notify>& w) {
        auto n = w.lock();
        if (n) n->notify();
        return !n;
      });
    }
  };

 public:
  class Receiver {
   public:
    Receiver(std::shared_ptr<State> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen), notify_(std::make_shared<Notify>()) {
      std::lock_guard lock(state_->mutex);
      state_->readers.push_back(notify_);
    }

    T borrow() const {
      std::lock_guard lock(state_->mutex);
      return state_->value;
    }

    // Waits until a value newer than the last one seen is published; false when the watch is
    // closed (or the wait is cancelled). Marks the newest value as seen.
    asio::awaitable<bool> changed() {
      for (;;) {
        {
          std::lock_guard lock(state_->mutex);
          if (state_->version != seen_) {
            seen_ = state_->version;
            co_return true;
          }
          if (state_->closed) co_return false;
        }
        if (!co_await notify_->wait()) co_return false;
      }
    }

    // The newest value, marked as seen.
    T borrow_and_mark_seen() {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      return state_->value;
    }

   private:
    std::shared_ptr<State> state_;
    std::uint64_t seen_;
    std::shared_ptr<Notify> notify_;
  };

  explicit Watch(T initial) : state_(std::make_shared<State>(std::move(initial))) {}

  void publish(T value) const {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all();
  }

  T current() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A reader that sees the current value as already seen.
  Receiver subscribe() const {
    std::uint64_t version;
    {
      std::lock_guard lock(state_->mutex);
      version = state_->version;
    }
    return Receiver(state_, version);
  }

  void close() const {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->wake_all();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvane::base
