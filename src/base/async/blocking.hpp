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
  // A named local, not a temporary inside the co_await: g++ 12 destroys such temporaries twice,
  // which frees whatever `work` captured twice.
  auto on_pool = [work = std::move(work)]() mutable -> asio::awaitable<R> {
    if constexpr (std::is_void_v<R>) {
      work();
      co_return;
    } else {
      co_return work();
    }
  };
  co_return co_await asio::co_spawn(pool.get_executor(), std::move(on_pool), asio::use_awaitable);
}

}  // namespace korvane::base
