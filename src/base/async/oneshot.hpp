#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/notify.hpp"

namespace korvane::base {

// A single reply from one task to another. Dropping the sender without sending completes the
// receiver with nullopt, so a waiter never hangs on a reply that cannot come.
template <typename T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    Notify ready;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      release();
      state_ = std::move(other.state_);
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // Delivers the reply; a second send, or a send after the receiver is gone, is dropped.
    void send(T value) {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->value.emplace(std::move(value));
      }
      state_->ready.notify();
      state_.reset();
    }

   private:
    void release() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
      }
      state_->ready.notify();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // The reply, or nullopt when the sender was dropped without replying (or on cancellation).
    asio::awaitable<std::optional<T>> receive() {
      for (;;) {
        {
          std::lock_guard lock(state_->mutex);
          if (state_->value) co_return std::move(state_->value);
          if (state_->sender_gone) co_return std::nullopt;
        }
        if (!co_await state_->ready.wait()) co_return std::nullopt;
      }
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace korvane::base
