// TCP throughput through our tunnel stack to the lwIP peer over an in-memory tunnel stream:
// one connection, bytes one way to the peer's sink or from its source. Reported as bytes/s.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "phonesim/tunnel/lwip_peer.hpp"
#include "phonesim/tunnel/services.hpp"
#include "phonewire/memory_socket.hpp"
#include "phonewire/tcp/tunnel_stack.hpp"

namespace {

using namespace phonewire;

// The peer's sink service listens on kSinkPort and its source service on kSourcePort, and the
// clients connect to these same numbers, so each must match its listen call in Rig.
constexpr std::uint16_t kSinkPort = 9;
constexpr std::uint16_t kSourcePort = 19;
// 64u << 20 is 67,108,864 bytes (64 MiB). Each upload iteration writes this many bytes, and the
// source service is told to send this many bytes per connection.
constexpr std::uint64_t kTransfer = 64u << 20;

// One io_context with the lwIP peer on one end of an in-memory socket pair and our stack on the
// other. It is built once per benchmark run and reused by every iteration, so only connection
// set-up and transfer are timed.
struct Rig {
  explicit Rig(std::uint16_t mtu) {
    // The counter gives each Rig its own fd00:n:: prefix. The first Rig uses fd00:1::1 for the
    // peer and fd00:1::2 for our stack, and the second uses fd00:2::…
    static int next = 1;
    const std::string n = std::to_string(next++);
    auto [ours, theirs] = make_memory_socket_pair(4 << 20);
    // The peer takes the "theirs" end, its own address fd00:n::1 first, ours second, and the MTU
    // under test.
    peer = std::move(*phonesim::tunnel::LwipPeer::start(io.get_executor(), std::move(theirs),
                                                        {"fd00:" + n + "::1", "fd00:" + n + "::2", "", mtu}));
    peer->listen(kSinkPort, phonesim::tunnel::sink_service(sink));
    peer->listen(kSourcePort, phonesim::tunnel::source_service(kTransfer));
    // Our stack gets the same pair in reverse order (local fd00:n::2, remote fd00:n::1) and the
    // same MTU, so each side's remote address is the other's local one.
    auto stack = tcp::parse_tunnel_address({"fd00:" + n + "::2", "", mtu, "fd00:" + n + "::1", 0, std::move(ours)});
    handle.emplace(tcp::StackHandle::start(std::move(*stack), io.get_executor()));
  }
  // Releases our stack before the peer, then runs the io_context for up to 100 ms so work they
  // left queued can complete. restart is required because the last run ended through stop().
  ~Rig() {
    handle.reset();
    peer.reset();
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
  }
  template <typename Body>
  void run(Body body) {
    bool done = false;
    io.restart();
    // When the body finishes, normally or by throwing, the handler stops the io_context. That lets
    // io.run() return even though the peer and stack keep work pending. Any exception is dropped.
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr) {
      done = true;
      io.stop();
    });
    io.run();
  }

  asio::io_context io;
  std::shared_ptr<phonesim::tunnel::SinkTotals> sink = std::make_shared<phonesim::tunnel::SinkTotals>();
  std::unique_ptr<phonesim::tunnel::LwipPeer> peer;
  std::optional<tcp::StackHandle> handle;
};

void BM_TunnelUpload(benchmark::State& state) {
  // state.range(0) is the MTU passed by Arg, either 1500 or 16000.
  Rig rig(static_cast<std::uint16_t>(state.range(0)));
  std::vector<std::uint8_t> chunk(256 * 1024, 0x5A);
  for (auto _ : state) {
    rig.run([&]() -> asio::awaitable<void> {
      auto socket = co_await tcp::connect_tunnel_tcp(*rig.handle, kSinkPort);
      if (!socket) co_return;
      // A 256 KiB chunk divides 64 MiB exactly, so this makes 256 writes of the same 0x5A-filled
      // buffer. A failed connect or write ends the iteration early.
      for (std::uint64_t sent = 0; sent < kTransfer; sent += chunk.size()) {
        if (!co_await write_all(**socket, chunk)) co_return;
      }
    });
  }
  // Counts kTransfer for every iteration. For example, 3 iterations report 201,326,592 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}
// Runs once per MTU and is timed by wall clock.
BENCHMARK(BM_TunnelUpload)->Arg(1500)->Arg(16000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TunnelDownload(benchmark::State& state) {
  Rig rig(static_cast<std::uint16_t>(state.range(0)));
  std::vector<std::uint8_t> buffer(256 * 1024);
  for (auto _ : state) {
    rig.run([&]() -> asio::awaitable<void> {
      auto socket = co_await tcp::connect_tunnel_tcp(*rig.handle, kSourcePort);
      if (!socket) co_return;
      // A read can return fewer bytes than the buffer holds, so the count builds up until it
      // reaches kTransfer. An error or a zero-length read (end of stream) ends the iteration.
      for (std::uint64_t got = 0; got < kTransfer;) {
        auto n = co_await (*socket)->read(buffer);
        if (!n || *n == 0) co_return;
        got += *n;
      }
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_TunnelDownload)->Arg(1500)->Arg(16000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
