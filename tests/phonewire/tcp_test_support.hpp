#pragma once

#include <chrono>
#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace phonewire::tcp::testing {

// Runs `body` on `io` until it finishes (other tasks may keep running forever), with a generous
// real-time cap so that a fault fails the test instead of hanging it.
template <typename Body>
bool run_to_completion(asio::io_context& io, Body body, std::chrono::seconds cap = std::chrono::seconds(60)) {
  bool finished = false;
  io.restart();
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr) {
    finished = true;
    io.stop();
  });
  io.run_for(cap);
  return finished;
}

// Runs `io` in short real-time slices until `done()` or the cap.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::seconds cap = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + cap;
  while (!done() && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace phonewire::tcp::testing
