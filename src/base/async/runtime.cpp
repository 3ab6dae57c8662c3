/*
 * Runs tasks on worker threads that share one io_context, and stops both pools in order. The work
 * guard keeps each run() call alive while no work is queued. Shutdown cancels the tracked tasks
 * and polls until they finish or the grace period ends. It then drops the guard, stops the
 * context, and joins the workers before the blocking pool.
 */
#include "base/async/runtime.hpp"

#include <algorithm>

namespace korvane::base {

// hardware_concurrency may report 0, which the clamp turns into 2; a 32-core machine gets 16.
unsigned Runtime::default_workers() { return std::clamp(std::thread::hardware_concurrency(), 2u, 16u); }

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(context_)), blocking_(std::max(1u, blocking_threads)) {
  workers = std::max(1u, workers);
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] { context_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::track(const TaskHandle& handle) {
  std::lock_guard lock(tasks_mutex_);
  // Pruning finished handles on each spawn keeps the list as long as the number of live tasks.
  std::erase_if(tasks_, [](const TaskHandle& t) { return t.finished(); });
  tasks_.push_back(handle);
}

void Runtime::shutdown(std::chrono::milliseconds grace) {
  std::vector<TaskHandle> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  for (const auto& task : tasks) task.cancel();
  // A first shutdown clears workers_, so the destructor's second call skips the wait.
  if (!workers_.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    auto all_finished = [&] {
      return std::all_of(tasks.begin(), tasks.end(), [](const TaskHandle& t) { return t.finished(); });
    };
    while (!all_finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  work_.reset();
  context_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
  blocking_.stop();
  blocking_.join();
}

}  // namespace korvane::base
