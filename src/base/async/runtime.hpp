#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "base/async/task.hpp"

namespace korvane::base {

// The async runtime: a pool of worker threads running tasks, and a separate blocking pool for
// file-system and CPU-heavy work. Lives for the whole run; destroying it stops both pools.
class Runtime {
 public:
  explicit Runtime(unsigned workers = default_workers(), unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return context_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }
  // Spawns a task the runtime keeps track of, so that shutdown can end it.
  template <typename Task>
  TaskHandle spawn(Task&& task, std::string_view name) {
    auto handle = base::spawn(executor(), std::forward<Task>(task), name);
    track(handle);
    return handle;
  }

  // Cancels every task spawned here and gives them up to `grace` to unwind (so replies and
  // wake-ups they send on the way out still reach a live executor), then stops the workers.
  void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

  static unsigned default_workers();

 private:
  void track(const TaskHandle& handle);

  asio::io_context context_;
  std::mutex tasks_mutex_;
  std::vector<TaskHandle> tasks_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace korvane::base
