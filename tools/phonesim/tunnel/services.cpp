/*
 * Test services for the tunnel peer: each factory returns a coroutine handler that echoes, counts,
 * or sends a checkable byte pattern over one device socket, with sink results reported through
 * shared atomic totals.
 */
#include "phonesim/tunnel/services.hpp"

#include <vector>

namespace phonesim::tunnel {

// Byte i depends only on i, so a reader can check data at any offset without keeping state.
std::uint8_t pattern_byte(std::uint64_t index) { return static_cast<std::uint8_t>((index * 2654435761u) >> 13); }

ServiceHandler echo_service() {
  return [](phonewire::DeviceSocketPtr socket) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buffer(65'536);
    for (;;) {
      auto got = co_await socket->read(buffer);
      if (!got || *got == 0) break;
      if (!co_await phonewire::write_all(*socket, std::span(buffer).first(*got))) break;
    }
    co_await socket->shutdown();
  };
}

ServiceHandler sink_service(std::shared_ptr<SinkTotals> totals) {
  return [totals](phonewire::DeviceSocketPtr socket) -> asio::awaitable<void> {
    std::vector<std::uint8_t> buffer(65'536);
    for (;;) {
      auto got = co_await socket->read(buffer);
      // Only a read error marks failure; a zero-length read is a normal finish.
      if (!got) totals->failed = true;
      if (!got || *got == 0) break;
      totals->bytes += *got;
    }
    totals->finished = true;
  };
}

ServiceHandler held_sink_service(std::shared_ptr<SinkTotals> totals, std::shared_ptr<korvane::base::Notify> release) {
  return [sink = sink_service(std::move(totals)), release](phonewire::DeviceSocketPtr socket) -> asio::awaitable<void> {
    // If the wait fails, the socket is dropped without being read.
    if (co_await release->wait()) co_await sink(std::move(socket));
  };
}

ServiceHandler source_service(std::uint64_t count) {
  return [count](phonewire::DeviceSocketPtr socket) -> asio::awaitable<void> {
    std::vector<std::uint8_t> chunk(65'536);
    for (std::uint64_t sent = 0; sent < count;) {
      // For a count of 70000, this gives 65536 and then 4464.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), count - sent));
      // Indexing by sent + i keeps the pattern continuous across chunks.
      for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern_byte(sent + i);
      if (!co_await phonewire::write_all(*socket, std::span(chunk).first(n))) co_return;
      sent += n;
    }
    co_await socket->shutdown();  // the other end reads the end of the data
    std::uint8_t rest[256];
    // Incoming data is read and discarded until the other end finishes, which keeps the connection
    // open until then.
    while (true) {
      auto got = co_await socket->read(rest);
      if (!got || *got == 0) break;
    }
  };
}

}  // namespace phonesim::tunnel
