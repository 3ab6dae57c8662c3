#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include "base/async/notify.hpp"

namespace korvane::base {

// A handle on a spawned task: cancel it, ask whether it finished, wait for it to finish.
// Dropping the handle does not stop the task.
class TaskHandle {
 public:
  struct State {
    std::string name;
    asio::any_io_executor strand;
    asio::cancellation_signal cancel_signal;
    std::atomic<bool> finished{false};
    std::atomic<bool> panicked{false};
    Notify done;
    std::mutex finish_watchers_mutex;
    std::vector<std::shared_ptr<Notify>> finish_watchers;
  };

  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Requests terminal cancellation: the task unwinds at its next suspension point.
  void cancel() const;
  bool finished() const { return !state_ || state_->finished.load(); }
  bool panicked() const { return state_ && state_->panicked.load(); }
  // Waits until the task has finished (returns at once for an empty handle).
  asio::awaitable<void> join() const;
  // Notifies `watcher` once the task has finished: at once when it already has.
  void notify_when_finished(std::shared_ptr<Notify> watcher) const;
  bool valid() const { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<State> state_;
};

namespace detail {
std::shared_ptr<TaskHandle::State> make_task_state(const asio::any_io_executor& executor, std::string_view name);
// Records how the task ended: a panic or an escaped exception is logged, cancellation is not.
void finish_task(const std::shared_ptr<TaskHandle::State>& state, std::exception_ptr error);
}  // namespace detail

// Runs a coroutine on its own strand of `executor`. A panic or an escaped exception ends only
// this task and is logged under `name`. Prefer passing a callable that returns the awaitable:
// the task then owns the callable, so a lambda's captures live as long as the task.
template <typename Task>
TaskHandle spawn(asio::any_io_executor executor, Task&& task, std::string_view name) {
  auto state = detail::make_task_state(executor, name);
  asio::co_spawn(state->strand, std::forward<Task>(task),
                 asio::bind_cancellation_slot(state->cancel_signal.slot(), [state](std::exception_ptr error) {
                   detail::finish_task(state, std::move(error));
                 }));
  return TaskHandle(std::move(state));
}

}  // namespace korvane::base
