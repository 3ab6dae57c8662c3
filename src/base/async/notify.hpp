#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace korvane::base {

// A level-triggered wake-up signal: `notify` from any thread, `wait` in a coroutine.
// Notifications collapse: several notifies before a wait wake it once. The building block of
// the channel, one-shot and watch types.
class Notify {
 public:
  void notify() {
    std::lock_guard lock(mutex_);
    if (signal_) {
      signal_->try_send(asio::error_code{}, true);
    } else {
      pending_ = true;
    }
  }

  // True when woken, false when the waiting operation was cancelled.
  asio::awaitable<bool> wait() {
    Signal* signal = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (pending_) {
        pending_ = false;
        co_return true;
      }
      if (!signal_) signal_.emplace(co_await asio::this_coro::executor, 1);
      signal = &*signal_;
    }
    auto [ec, woken] = co_await signal->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    // Asio 1.22's channel may resume this coroutine inline while it still holds the channel's
    // lock (a buffered signal, or a notify from the same strand). Leave that call stack before
    // running the caller's code, which may wait on or notify this same signal again.
    if (ec) co_return false;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return woken;
  }

 private:
  // The bool payload sidesteps an ambiguity of Asio 1.22's channel traits for void(error_code).
  using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  std::mutex mutex_;
  bool pending_ = false;
  std::optional<Signal> signal_;
};

}  // namespace korvane::base
