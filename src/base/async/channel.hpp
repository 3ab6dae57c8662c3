#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async/notify.hpp"

namespace korvane::base {

// A bounded multi-producer channel. `send` waits while the buffer is full (back-pressure);
// after `close`, sends fail and the receiver drains what is buffered, then gets nullopt.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  // False when the channel is closed (the value is dropped) or the wait was cancelled.
  asio::awaitable<bool> send(T value) const {
    auto& s = *state_;
    for (;;) {
      {
        std::lock_guard lock(s.mutex);
        if (s.closed) co_return false;
        if (s.items.size() < s.capacity) {
          s.items.push_back(std::move(value));
          s.announce_arrival();
          if (s.items.size() < s.capacity) s.not_full.notify();
          co_return true;
        }
      }
      if (!co_await s.not_full.wait()) co_return false;
    }
  }

  enum class TrySend { sent, full, closed };
  TrySend try_send(T value) const {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.closed) return TrySend::closed;
    if (s.items.size() >= s.capacity) return TrySend::full;
    s.items.push_back(std::move(value));
    s.announce_arrival();
    return TrySend::sent;
  }

  // The next value; nullopt once the channel is closed and empty, or when the wait is cancelled.
  asio::awaitable<std::optional<T>> receive() const {
    auto& s = *state_;
    for (;;) {
      {
        std::lock_guard lock(s.mutex);
        if (!s.items.empty()) {
          T value = std::move(s.items.front());
          s.items.pop_front();
          s.not_full.notify();
          if (!s.items.empty()) s.not_empty.notify();
          co_return value;
        }
        if (s.closed) co_return std::nullopt;
      }
      if (!co_await s.not_empty.wait()) co_return std::nullopt;
    }
  }

  // Waits until a value is buffered or the channel is closed, without taking the value, so that
  // losing a race against another wait loses nothing. False only when the wait was cancelled.
  asio::awaitable<bool> wait_readable() const {
    auto& s = *state_;
    for (;;) {
      {
        std::lock_guard lock(s.mutex);
        if (!s.items.empty() || s.closed) co_return true;
      }
      if (!co_await s.not_empty.wait()) co_return false;
    }
  }

  std::optional<T> try_receive() const {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.items.empty()) return std::nullopt;
    T value = std::move(s.items.front());
    s.items.pop_front();
    s.not_full.notify();
    if (!s.items.empty()) s.not_empty.notify();
    return value;
  }

  void close() const {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    s.closed = true;
    s.announce_arrival();
    s.not_full.notify();
  }

  // Also notifies `watcher` whenever a value is buffered or the channel closes, so a receiver
  // can wait for values and other things on one signal. One watcher; a later call replaces it.
  void watch_arrivals(std::shared_ptr<Notify> watcher) const {
    std::lock_guard lock(state_->mutex);
    state_->arrival_watcher = std::move(watcher);
  }

  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  struct State {
    explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> items;
    bool closed = false;
    Notify not_empty;
    Notify not_full;
    std::shared_ptr<Notify> arrival_watcher;
    void announce_arrival() {
      not_empty.notify();
      if (arrival_watcher) arrival_watcher->notify();
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace korvane::base
