#include "base/async/task.hpp"

#include <exception>
#include <system_error>

#include <asio/io_context.hpp>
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

void TaskHandle::notify_when_finished(std::shared_ptr<Notify> watcher) const {
  if (!state_) {
    watcher->notify();
    return;
  }
  {
    std::lock_guard lock(state_->finish_watchers_mutex);
    if (!state_->finished.load()) {
      state_->finish_watchers.push_back(std::move(watcher));
      return;
    }
  }
  watcher->notify();
}

namespace detail {

std::shared_ptr<TaskHandle::State> make_task_state(const asio::any_io_executor& executor, std::string_view name) {
  auto state = std::make_shared<TaskHandle::State>();
  state->name = std::string(name);
  // Every task gets a strand straight on the io_context, also when it is spawned from inside
  // another task: a strand within a strand passes every wake-up through both queues. A strand
  // over the io_context's own executor also fits inside an any_io_executor, where one over an
  // any_io_executor does not, so each executor derived from it (the work-tracking and
  // non-blocking forms every post and timer asks for) would be allocated on the heap.
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* io = executor.target<IoExecutor>()) {
    state->strand = asio::make_strand(*io);
  } else if (const auto* outer = executor.target<asio::strand<IoExecutor>>()) {
    state->strand = asio::make_strand(outer->get_inner_executor());
  } else {
    state->strand = asio::make_strand(executor);
  }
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
  std::vector<std::shared_ptr<Notify>> watchers;
  {
    std::lock_guard lock(state->finish_watchers_mutex);
    watchers.swap(state->finish_watchers);
  }
  for (const auto& watcher : watchers) watcher->notify();
}

}  // namespace detail

}  // namespace korvane::base
