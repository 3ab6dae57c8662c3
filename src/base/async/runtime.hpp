#pragma once

#include <memory>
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
  template <typename Task>
  TaskHandle spawn(Task&& task, std::string_view name) {
    return base::spawn(executor(), std::forward<Task>(task), name);
  }

  // Stops the workers after the running handlers return; pending tasks are dropped.
  void shutdown();

  static unsigned default_workers();

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace korvane::base
