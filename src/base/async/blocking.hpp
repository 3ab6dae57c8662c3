#pragma once

#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace korvane::base {

// Runs CPU-heavy or blocking work on the blocking pool and resumes the caller on its own
// executor with the result. The tasks that drive phones never block themselves.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::thread_pool& pool, F work) {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      pool.get_executor(),
      [work = std::move(work)]() mutable -> asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          work();
          co_return;
        } else {
          co_return work();
        }
      },
      asio::use_awaitable);
}

}  // namespace korvane::base
