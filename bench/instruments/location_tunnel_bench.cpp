// One location update through the whole device wire to the simulated phone: encoding the request,
// writing it into the instruments connection, our TCP stack and the TLS tunnel carrying it, the
// phone's side (lwIP, the instruments hub) reading and answering it, and the reply finding its
// waiter on the way back. Updates are sent one after another on one connection, so the updates
// per second are what a single phone's connection sustains.
//
// The second benchmark sends the same update as a session request (SessionHandle::set_location),
// adding the request channel and the session task on top of the wire.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "base/clock.hpp"
#include "core/session/handle.hpp"
#include "core/wire/phone_link.hpp"
#include "phonesim/simulator.hpp"
#include "phonewire/services/core_device_proxy.hpp"
#include "phonewire/services/dvt/location_simulation.hpp"
#include "phonewire/services/dvt/remote_server.hpp"
#include "phonewire/tcp/tunnel_stack.hpp"
#include "phonewire/usbmuxd/provider.hpp"

namespace {

namespace dvt = phonewire::services::dvt;
using namespace std::chrono_literals;

// Latencies of single updates, summarised as counters.
class Latencies {
 public:
  void add(std::chrono::steady_clock::duration latency) {
    samples_us_.push_back(std::chrono::duration<double, std::micro>(latency).count());
  }

  void report(benchmark::State& state) {
    if (samples_us_.empty()) return;
    std::sort(samples_us_.begin(), samples_us_.end());
    const auto at = [&](double q) {
      return samples_us_[static_cast<std::size_t>(q * static_cast<double>(samples_us_.size() - 1))];
    };
    double total_us = 0;
    for (double sample : samples_us_) total_us += sample;
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["updates_per_s"] = static_cast<double>(samples_us_.size()) / (total_us / 1e6);
  }

 private:
  std::vector<double> samples_us_;
};

// One simulated phone, served in-process on the simulator's own thread; the computer's side runs
// on the benchmark's thread.
class PhoneRig {
 public:
  PhoneRig() {
    // Tunnel addresses derive from the device id; a fresh one per rig keeps rigs apart.
    static std::uint32_t next_device_id = 0x7100;
    phone_ = phonesim::default_phone("00008110-LOCATIONBENCH" + std::to_string(next_device_id), next_device_id);
    ++next_device_id;
    phonesim::SimConfig config;
    config.phones.push_back(phone_);
    simulator_ = std::move(*phonesim::Simulator::create(std::move(config)));
    address_ = *simulator_->start(phonesim::ListenTcp{});
  }
  ~PhoneRig() { simulator_->stop(); }

  std::shared_ptr<phonewire::usbmuxd::UsbmuxdProvider> provider() const {
    return std::make_shared<phonewire::usbmuxd::UsbmuxdProvider>(address_, phone_.device_id, phone_.udid,
                                                                  phone_.device_id, "Korvane");
  }
  const std::string& udid() const { return phone_.udid; }

  // Runs `body` on the benchmark's thread until it returns; tasks it started (readers) stop
  // with it.
  template <typename Body>
  void run(Body body) {
    io_.restart();
    asio::co_spawn(io_, std::move(body), [&](std::exception_ptr) { io_.stop(); });
    io_.run();
  }

  // Lets what was dropped wind down before the phone goes.
  void settle() {
    io_.restart();
    io_.run_for(100ms);
  }

 private:
  phonesim::PhoneConfig phone_;
  std::unique_ptr<phonesim::Simulator> simulator_;
  phonewire::usbmuxd::UsbmuxdAddress address_;
  asio::io_context io_;
};

// Ends a run with its failure, if it had one, or with the latencies measured.
void report_run(benchmark::State& state, const std::string& failure, Latencies& latencies) {
  if (!failure.empty()) {
    state.SkipWithError(failure.c_str());
    return;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  latencies.report(state);
}

void BM_LocationUpdateThroughTunnel(benchmark::State& state) {
  PhoneRig rig;
  const auto provider = rig.provider();
  std::string failure;
  Latencies latencies;
  rig.run([&]() -> asio::awaitable<void> {
    // Arguments are named locals: no temporaries inside co_await expressions.
    phonewire::services::TunnelOpenOptions tunnel_options;
    auto tunnel = co_await phonewire::services::open_tunnel(*provider, std::move(tunnel_options));
    if (!tunnel) {
      failure = "the tunnel did not open";
      co_return;
    }
    const auto hub = tunnel->services.services.find(std::string(dvt::kServiceName));
    if (hub == tunnel->services.services.end()) {
      failure = "the directory does not list the instruments hub";
      co_return;
    }
    auto stream = co_await phonewire::tcp::connect_tunnel_tcp(tunnel->stack, hub->second.port);
    if (!stream) {
      failure = "could not connect to the instruments hub";
      co_return;
    }
    dvt::RemoteServerOptions server_options;
    auto server = co_await dvt::open_remote_server(std::move(*stream), std::move(server_options));
    if (!server) {
      failure = "the instruments connection did not open";
      co_return;
    }
    auto channel = co_await dvt::make_channel(*server, dvt::kLocationSimulationService);
    if (!channel) {
      failure = "the location channel did not open";
      co_return;
    }
    double latitude = 48.0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      const auto sent = co_await dvt::simulate_location(*channel, latitude, 2.35);
      latencies.add(std::chrono::steady_clock::now() - start);
      if (!sent) {
        failure = "an update failed";
        break;
      }
      latitude += 1e-6;
    }
  });
  rig.settle();
  report_run(state, failure, latencies);
}
BENCHMARK(BM_LocationUpdateThroughTunnel)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

bool is_ready(const korvane::core::session::SessionHandle& handle) {
  return std::holds_alternative<korvane::core::session::link::Ready>(handle.session_state().link);
}

void BM_SessionSetLocationThroughTunnel(benchmark::State& state) {
  namespace session = korvane::core::session;
  PhoneRig rig;
  std::string failure;
  Latencies latencies;
  rig.run([&]() -> asio::awaitable<void> {
    session::SessionConfig config;
    config.clear_on_quit = false;
    session::SessionServices services(session::route_followers());
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto link = korvane::core::wire::make_wire_phone_link(rig.provider(), rig.udid());
    auto handle = session::start_session(std::move(link), std::move(config), std::move(services), executor);
    const auto clock = korvane::base::system_clock();
    const auto until = clock->mono_now() + 30s;
    while (!is_ready(handle) && clock->mono_now() < until) {
      const auto pause = 5ms;
      co_await clock->sleep_for(pause);
    }
    if (!is_ready(handle)) {
      failure = "the session did not get ready";
      co_return;
    }
    double latitude = 48.0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      const korvane::core::Coordinate coordinate{latitude, 2.35};
      const auto answer = co_await handle.set_location(coordinate);
      latencies.add(std::chrono::steady_clock::now() - start);
      if (!answer) {
        failure = "an update failed";
        break;
      }
      latitude += 1e-6;
    }
    (void)co_await handle.shutdown();
  });
  rig.settle();
  report_run(state, failure, latencies);
}
BENCHMARK(BM_SessionSetLocationThroughTunnel)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

}  // namespace
