#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/panic.hpp"

namespace korvane::base {

// A mutex around a value that becomes poisoned when a holder unwinds (a panic inside the
// critical section). Locking a poisoned mutex is itself fatal, with the owner's message.
template <typename T>
class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {
      if (owner.poisoned_) panic(owner.message_);
    }
    Guard(PoisonMutex& owner, std::unique_lock<std::mutex> held)
        : owner_(&owner), lock_(std::move(held)), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonMutex(std::string_view poisoned_message, T value = T{})
      : message_(poisoned_message), value_(std::move(value)) {}

  // Panics with the owner's message when a previous holder unwound.
  Guard lock() { return Guard(*this); }

  // For holders that skip their step instead: none when a previous holder unwound.
  std::optional<Guard> lock_unless_poisoned() {
    std::unique_lock<std::mutex> held(mutex_);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::in_place, *this, std::move(held));
  }

  bool poisoned() const { return poisoned_; }

 private:
  std::string_view message_;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace korvane::base
