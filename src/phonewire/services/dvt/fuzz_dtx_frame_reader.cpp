/*
 * Fuzz harness: one coroutine writes the input into an in-memory socket pair, shuts the write end,
 * then reads DTX messages from the other end and renders each until a read fails.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "phonewire/memory_socket.hpp"
#include "phonewire/services/dvt/frame_reader.hpp"

// Feeds arbitrary bytes to the frame reader as one stream and reads messages until it fails.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace phonewire;
  // The context is reused across inputs; once a previous run() has returned for lack of work,
  // restart() is needed or run() returns at once.
  static asio::io_context io;
  io.restart();
  auto [reader, writer] = make_memory_socket_pair(size + 1);
  asio::co_spawn(
      io,
      [&, r = reader.get(), w = writer.get()]() -> asio::awaitable<void> {
        (void)co_await write_all(*w, std::span(data, size));
        (void)co_await w->shutdown();
        for (;;) {
          auto message = co_await services::dvt::read_dtx_message(*r);
          if (!message) break;
          (void)services::dvt::to_debug_string(*message);
        }
      },
      asio::detached);
  io.run();
  return 0;
}
