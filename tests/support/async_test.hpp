#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace korvane::testing {

// Runs the io_context until nothing is ready to run (virtual-clock tests never block).
inline void run_until_idle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// Runs one coroutine to completion on a private io_context and returns its result.
template <typename T>
T run_coroutine(asio::awaitable<T> coroutine) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(coroutine), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Runs `operation` on `io` to its end, at most `cap`; none when it did not end in time. The
// result is shared: an operation that outlives the cap may still finish later.
template <typename T>
std::optional<T> run_capped(asio::io_context& io, asio::awaitable<T> operation, std::chrono::milliseconds cap) {
  auto result = std::make_shared<std::optional<T>>();
  asio::co_spawn(
      io, [result, operation = std::move(operation)]() mutable -> asio::awaitable<void> {
        result->emplace(co_await std::move(operation));
      },
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });
  const auto until = std::chrono::steady_clock::now() + cap;
  while (!*result && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return std::move(*result);
}

}  // namespace korvane::testing
