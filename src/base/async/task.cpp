#include "base/async/task.hpp"

#include <exception>
#include <system_error>

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "base/log/log.hpp"
#include "base/panic.hpp"

namespace korvane::base {

void TaskHandle::cancel() const {
  if (!state_) return;
  asio::post(state_->strand, [state = state_] {
    if (!state->finished) state->cancel_signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> TaskHandle::join() const {
  const auto state = state_;
  while (state && !state->finished.load()) {
    const bool woken = co_await state->done.wait();
    if (!woken) break;
  }
  if (state) state->done.notify();  // let other joiners through too
}

namespace detail {

std::shared_ptr<TaskHandle::State> make_task_state(const asio::any_io_executor& executor, std::string_view name) {
  auto state = std::make_shared<TaskHandle::State>();
  state->name = std::string(name);
  state->strand = asio::make_strand(executor);
  return state;
}

void finish_task(const std::shared_ptr<TaskHandle::State>& state, std::exception_ptr error) {
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const TaskPanic& p) {
      state->panicked = true;
      log::write(log::Level::error, "korvane_app", "task panicked", {{"task", state->name}, {"message", p.message}});
    } catch (const std::system_error& e) {
      // Cancellation surfaces as an aborted operation: the normal end of a cancelled task.
      if (e.code() != asio::error::operation_aborted) {
        log::write(log::Level::error, "korvane_app", "task failed", {{"task", state->name}, {"error", e.what()}});
      }
    } catch (const std::exception& e) {
      log::write(log::Level::error, "korvane_app", "task failed", {{"task", state->name}, {"error", e.what()}});
    }
  }
  state->finished = true;
  state->done.notify();
}

}  // namespace detail

}  // namespace korvane::base
