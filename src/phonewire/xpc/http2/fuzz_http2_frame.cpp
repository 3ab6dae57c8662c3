// Fuzzes the HTTP/2 frame reader and the RemoteXPC reassembly above it: the input is what the
// peer sends after the handshake.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "phonewire/memory_socket.hpp"
#include "phonewire/xpc/remote_xpc_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace phonewire;
  const std::span<const std::uint8_t> bytes(data, size);
  // Walks the input frame by frame until a parse error or an incomplete frame. Each frame consumes
  // at least 9 bytes, so the loop ends.
  for (std::size_t at = 0; at < size;) {
    auto parsed = xpc::http2::parse_http2_frame(bytes.subspan(at));
    if (!parsed || !*parsed) break;
    at += (*parsed)->consumed;
  }

  asio::io_context io;
  auto [ours, theirs] = make_memory_socket_pair(size + 1);
  asio::co_spawn(io, [&, socket = std::move(ours)]() mutable -> asio::awaitable<void> {
    auto http = co_await xpc::http2::Http2Client::connect(std::move(socket));
    if (!http) co_return;
    xpc::RemoteXpcClient client(std::move(*http));
    for (int i = 0; i < 8; ++i) {
      // Alternates between streams 1 and 3 and stops after 8 messages or at the first error.
      if (!co_await client.recv_xpc_message(1 + 2 * (i % 2))) co_return;
    }
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Plays the peer: writes the whole input, shuts down its side, then reads and discards what
    // the client sends until a read fails or returns 0.
    co_await write_all(*theirs, bytes);
    co_await theirs->shutdown();
    std::uint8_t sink[4096];
    while (true) {
      auto got = co_await theirs->read(sink);
      if (!got || *got == 0) co_return;
    }
  }, asio::detached);
  // Runs until both coroutines have finished.
  io.run();
  return 0;
}
