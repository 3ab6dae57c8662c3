// TCP throughput through the whole tunnel to the simulated phone: lockdown, the TLS service
// connection carrying the tunnel, our stack on one end and lwIP on the other. One connection to
// the phone's echo service; every byte goes through the tunnel and comes back. Reported as the
// bytes/s moved in each direction.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "phonesim/simulator.hpp"
#include "phonewire/services/core_device_proxy.hpp"
#include "phonewire/usbmuxd/provider.hpp"

namespace {

using namespace phonewire;

// This number is written into the phone's config as its echo port and is also the port the client
// connects to.
constexpr std::uint16_t kEchoPort = 7;
// 32u << 20 is 33,554,432 bytes, which is 128 chunks of 256 KiB per iteration.
constexpr std::size_t kTransfer = 32u << 20;

// Builds a simulator with one phone, points a usbmuxd provider at its listening address, and opens
// the device tunnel in the constructor. Every iteration then connects through that single tunnel.
struct Rig {
  explicit Rig(std::uint16_t mtu) {
    // Each Rig gets a distinct id and udid. The first uses id 0x6100 with udid suffix "24832", the
    // decimal form of that id, and the next Rig uses 0x6101.
    static std::uint32_t next_id = 0x6100;
    auto phone = phonesim::default_phone("00008030-BENCHPHONE" + std::to_string(next_id), next_id);
    ++next_id;
    phone.tunnel.echo_port = kEchoPort;
    phone.tunnel.mtu = mtu;
    phonesim::SimConfig config;
    config.phones.push_back(phone);
    simulator = std::move(*phonesim::Simulator::create(std::move(config)));
    auto address = simulator->start(phonesim::ListenTcp{});
    provider.emplace(*address, phone.device_id, phone.udid, phone.device_id, "Korvane");
    // Opens the tunnel to completion before any iteration runs. If open_tunnel fails, tunnel stays
    // empty and the benchmark is skipped.
    run([this]() -> asio::awaitable<void> {
      services::TunnelOpenOptions options;
      auto opened = co_await services::open_tunnel(*provider, std::move(options));
      if (opened) tunnel.emplace(std::move(*opened));
    });
  }
  // Tunnel first, then up to 100 ms of draining queued work on a restarted io_context, and the
  // simulator is stopped only after that.
  ~Rig() {
    tunnel.reset();
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    simulator->stop();
  }
  template <typename Body>
  void run(Body body) {
    io.restart();
    // Stops the io_context once the body completes, whether or not it threw, so run() returns even
    // while the tunnel keeps work pending.
    asio::co_spawn(io, std::move(body), [&](std::exception_ptr) { io.stop(); });
    io.run();
  }

  std::unique_ptr<phonesim::Simulator> simulator;
  std::optional<usbmuxd::UsbmuxdProvider> provider;
  std::optional<services::DeviceTunnel> tunnel;
  asio::io_context io;
};

void BM_TunnelEchoThroughPhonesim(benchmark::State& state) {
  Rig rig(static_cast<std::uint16_t>(state.range(0)));
  // The tunnel may have failed to open in the Rig constructor; every iteration needs it.
  if (!rig.tunnel) {
    state.SkipWithError("the tunnel did not open");
    return;
  }
  const std::vector<std::uint8_t> chunk(256 * 1024, 0x5A);
  std::vector<std::uint8_t> buffer(256 * 1024);
  // The total of echoed bytes received back across all iterations.
  std::size_t moved = 0;
  for (auto _ : state) {
    rig.run([&]() -> asio::awaitable<void> {
      auto stream = co_await tcp::connect_tunnel_tcp(rig.tunnel->stack, kEchoPort);
      if (!stream) co_return;
      // Shared ownership lets the writer coroutine keep the socket alive independently of the
      // reader's frame.
      std::shared_ptr<DeviceSocket> socket = std::move(*stream);
      auto executor = co_await asio::this_coro::executor;
      // The writer runs alongside this reader, so echoed bytes are read while writes are still
      // going out, instead of all writes finishing before any read starts.
      asio::co_spawn(executor, [&chunk, socket]() -> asio::awaitable<void> {
        for (std::size_t sent = 0; sent < kTransfer; sent += chunk.size()) {
          const auto written = co_await write_all(*socket, chunk);
          if (!written) co_return;
        }
        (void)co_await socket->shutdown();
      }, [](std::exception_ptr) {});
      std::size_t got = 0;
      for (;;) {
        // The reader stops after kTransfer bytes, on a read error, or at end of stream (a
        // zero-length read).
        if (got >= kTransfer) break;
        const auto n = co_await socket->read(buffer);
        if (!n || *n == 0) break;
        got += *n;
      }
      moved += got;
    });
  }
  // Each iteration must bring back the full kTransfer. For example, 2 iterations need exactly
  // 67,108,864 bytes, or the run is marked as an error.
  if (moved != state.iterations() * kTransfer) state.SkipWithError("the echo came back short");
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
}
BENCHMARK(BM_TunnelEchoThroughPhonesim)->Arg(1500)->Arg(16000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
