#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "phonewire/memory_socket.hpp"
#include "support/async_test.hpp"

namespace phonewire {
namespace {

TEST(MemorySocket, CarriesBytesWithBackPressureAndEndsOnShutdown) {
  asio::io_context io;
  auto [a, b] = make_memory_socket_pair(4);
  std::vector<std::uint8_t> payload(10);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  bool written = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    written = (co_await write_all(*a, payload)).has_value();
    co_await a->shutdown();
  }, asio::detached);
  korvane::testing::run_until_idle(io);
  EXPECT_FALSE(written) << "the writer waits while the 4-byte pipe is full";

  std::vector<std::uint8_t> got(10);
  bool eof = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await read_exact(*b, got);
    std::uint8_t extra[1];
    auto end = co_await b->read(extra);
    eof = end && *end == 0;
  }, asio::detached);
  korvane::testing::run_until_idle(io);
  EXPECT_TRUE(written);
  EXPECT_EQ(got, payload);
  EXPECT_TRUE(eof);
}

}  // namespace
}  // namespace phonewire
