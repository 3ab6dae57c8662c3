#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/post.hpp>
#include <asio/recycling_allocator.hpp>
#include <asio/require.hpp>
#include <asio/use_awaitable.hpp>

namespace korvane::base {

// A wake-up signal: `notify` from any thread, `wait` in a coroutine. Level-triggered: a notify
// with nobody waiting is remembered, and several such notifies collapse into one. A notify wakes
// one waiter (the longest waiting). The building block of the channel, one-shot and watch types.
// It holds no executor of its own, so it may outlive any io_context.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  ~Notify() {
    Waiter* waiters = nullptr;
    {
      std::lock_guard lock(mutex_);
      waiters = std::exchange(first_, nullptr);
      last_ = nullptr;
    }
    while (waiters != nullptr) {
      WaiterPtr waiter(std::exchange(waiters, waiters->next));
      waiter->complete(false);
    }
  }

  void notify() {
    WaiterPtr waiter;
    {
      std::lock_guard lock(mutex_);
      if (first_ == nullptr) {
        pending_ = true;
        return;
      }
      waiter = take_first();
    }
    waiter->complete(true);
  }

  // True when woken, false when the waiting operation was cancelled.
  asio::awaitable<bool> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
        [this](auto handler) { start_wait(std::move(handler)); }, asio::use_awaitable);
  }

 private:
  struct Waiter {
    std::uint64_t id = 0;
    Waiter* next = nullptr;  // the next waiter in line
    virtual ~Waiter() = default;
    // Resumes the waiter on its own executor.
    virtual void complete(bool woken) = 0;
    // Destroys the waiter and gives its memory back.
    virtual void release() = 0;
  };
  struct ReleaseWaiter {
    void operator()(Waiter* waiter) const { waiter->release(); }
  };
  using WaiterPtr = std::unique_ptr<Waiter, ReleaseWaiter>;

  // Waiters come from Asio's per-thread recycling allocator: a wait is made for every wake-up,
  // and the heap would otherwise see each one.
  template <typename Handler>
  struct HandlerWaiter final : Waiter {
    using Allocator = asio::recycling_allocator<HandlerWaiter>;
    static WaiterPtr make(Handler h) {
      Allocator allocator;
      HandlerWaiter* memory = allocator.allocate(1);
      try {
        return WaiterPtr(new (memory) HandlerWaiter(std::move(h)));
      } catch (...) {
        allocator.deallocate(memory, 1);
        throw;
      }
    }
    void release() override {
      Allocator allocator;
      this->~HandlerWaiter();
      allocator.deallocate(this, 1);
    }
    explicit HandlerWaiter(Handler h) : handler(std::move(h)) {}
    // Runs the handler on its executor, never inline. Executing there directly, rather than
    // through asio::post, spares the property queries that a type-erased executor answers
    // with a heap allocation each.
    void complete(bool woken) override {
      auto executor = asio::require(asio::get_associated_executor(handler), asio::execution::blocking.never);
      executor.execute([h = std::move(handler), woken]() mutable {
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(woken);
      });
    }
    Handler handler;
  };

  template <typename Handler>
  void start_wait(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mutex_);
    if (pending_) {
      pending_ = false;
      lock.unlock();
      HandlerWaiter<Handler>(std::move(handler)).complete(true);
      return;
    }
    const std::uint64_t id = ++next_id_;
    auto waiter = HandlerWaiter<Handler>::make(std::move(handler));
    waiter->id = id;
    append(std::move(waiter));
    lock.unlock();
    if (slot.is_connected()) {
      slot.assign([this, id](asio::cancellation_type) { cancel_wait(id); });
    }
  }

  void cancel_wait(std::uint64_t id) {
    WaiterPtr waiter;
    {
      std::lock_guard lock(mutex_);
      Waiter* before = nullptr;
      for (Waiter* at = first_; at != nullptr; before = at, at = at->next) {
        if (at->id != id) continue;
        (before != nullptr ? before->next : first_) = at->next;
        if (last_ == at) last_ = before;
        waiter.reset(at);
        break;
      }
    }
    if (waiter) waiter->complete(false);
  }

  // The waiters form a line linked through the waiters themselves, so a Notify allocates nothing
  // of its own, however often it is made. Both under `mutex_`.
  void append(WaiterPtr waiter) {
    Waiter* added = waiter.release();
    (last_ != nullptr ? last_->next : first_) = added;
    last_ = added;
  }
  WaiterPtr take_first() {
    WaiterPtr taken(std::exchange(first_, first_->next));
    if (first_ == nullptr) last_ = nullptr;
    return taken;
  }

  std::mutex mutex_;
  bool pending_ = false;
  std::uint64_t next_id_ = 0;
  Waiter* first_ = nullptr;
  Waiter* last_ = nullptr;
};

}  // namespace korvane::base
