#include "base/async/runtime.hpp"

#include <algorithm>

namespace korvane::base {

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

void Runtime::shutdown() {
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
