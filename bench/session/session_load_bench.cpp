// Load of the session core alone: many phones, each playing a route at the fastest tick, against
// an in-process phone that answers at once. This is the core's own share (task scheduling, ticks,
// follower calls, publishing); the protocol stack adds its cost on top.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "base/async/runtime.hpp"
#include "core/session/handle.hpp"

#include "process_usage.hpp"

namespace {

using namespace korvane;
using namespace korvane::core;
using namespace std::chrono_literals;
using pipeline::DeviceResult;
using pipeline::WireResult;

// When each location request of one phone arrived.
struct Arrivals {
  // Guards times, which channel coroutines append to on runtime threads while the benchmark thread
  // reads it after shutdown.
  std::mutex mutex;
  std::vector<base::MonoTime> times;
};

// Answers every location request at once with success and only notes when it arrived.
class InstantChannel final : public pipeline::LocationChannel {
 public:
  explicit InstantChannel(std::shared_ptr<Arrivals> arrivals) : arrivals_(std::move(arrivals)) {}
  // The coordinates are ignored; the arrival time is all the lateness measurement needs.
  asio::awaitable<DeviceResult<void>> simulate_location(double, double, observe::Observe) override {
    std::lock_guard lock(arrivals_->mutex);
    arrivals_->times.push_back(std::chrono::steady_clock::now());
    co_return DeviceResult<void>{};
  }
  asio::awaitable<DeviceResult<void>> clear_location(observe::Observe) override { co_return DeviceResult<void>{}; }

 private:
  std::shared_ptr<Arrivals> arrivals_;
};

// Gives each opened channel the same Arrivals, so all requests of one phone end up in one list.
class InstantInstruments final : public pipeline::InstrumentsConnection {
 public:
  explicit InstantInstruments(std::shared_ptr<Arrivals> arrivals) : arrivals_(std::move(arrivals)) {}
  asio::awaitable<WireResult<std::unique_ptr<pipeline::LocationChannel>>> open_location_channel() override {
    co_return std::make_unique<InstantChannel>(arrivals_);
  }

 private:
  std::shared_ptr<Arrivals> arrivals_;
};

class InstantTunnel final : public pipeline::DeviceTunnel {
 public:
  explicit InstantTunnel(std::shared_ptr<Arrivals> arrivals) : arrivals_(std::move(arrivals)) {}
  // Any service name gets the same port, so every lookup succeeds.
  std::optional<std::uint16_t> service_port(std::string_view) const override { return 62000; }
  asio::awaitable<WireResult<std::unique_ptr<pipeline::TunnelStream>>> connect_tcp(std::uint16_t) override {
    co_return std::make_unique<pipeline::TunnelStream>();
  }
  asio::awaitable<WireResult<std::shared_ptr<pipeline::InstrumentsConnection>>> start_instruments(
      std::unique_ptr<pipeline::TunnelStream>) override {
    co_return std::make_shared<InstantInstruments>(arrivals_);
  }

 private:
  std::shared_ptr<Arrivals> arrivals_;
};

// A heartbeat that sends a Marco every 10 seconds.
class SteadyHeartbeat final : public pipeline::HeartbeatConnection {
 public:
  asio::awaitable<WireResult<pipeline::HeartbeatMessage>> read_message() override {
    // Waits 10 s on the system clock before each message.
    co_await base::system_clock()->sleep_for(10s);
    co_return pipeline::HeartbeatMessage{pipeline::HeartbeatMessage::Interval::unsigned_integer, 10, std::nullopt};
  }
  asio::awaitable<WireResult<void>> send_polo() override { co_return WireResult<void>{}; }
};

class InstantPhone final : public pipeline::PhoneLink {
 public:
  explicit InstantPhone(std::shared_ptr<Arrivals> arrivals) : arrivals_(std::move(arrivals)) {}
  // Every bench phone reports the same udid.
  std::string udid() const override { return "bench"; }
  asio::awaitable<WireResult<pipeline::DeveloperModeAnswer>> developer_mode_request(
      pipeline::DeveloperModeAction) override {
    using Entry = pipeline::DeveloperModeAnswer::Entry;
    co_return pipeline::DeveloperModeAnswer{Entry::is_true, Entry::is_true};
  }
  asio::awaitable<DeviceResult<std::unique_ptr<pipeline::DeviceTunnel>>> open_tunnel(observe::Observe) override {
    co_return std::make_unique<InstantTunnel>(arrivals_);
  }
  asio::awaitable<WireResult<std::unique_ptr<pipeline::HeartbeatConnection>>> connect_heartbeat() override {
    co_return std::make_unique<SteadyHeartbeat>();
  }
  // The bench phone has its developer services, so the disk image is never asked for.
  asio::awaitable<WireResult<std::unique_ptr<pipeline::ImageMounter>>> connect_image_mounter() override {
    co_return std::unexpected(pipeline::PhonewireError(pipeline::PhonewireError::Kind::ServiceNotFound));
  }
  asio::awaitable<WireResult<std::uint64_t>> read_unique_chip_id() override {
    // Fails the same way as connect_image_mounter.
    co_return std::unexpected(pipeline::PhonewireError(pipeline::PhonewireError::Kind::ServiceNotFound));
  }
  asio::awaitable<std::optional<std::string>> read_product_version() override { co_return std::nullopt; }

 private:
  std::shared_ptr<Arrivals> arrivals_;
};

// Walks straight north at the cruising speed until the last point's latitude.
class StraightFollower final : public session::RouteFollower {
 public:
  explicit StraightFollower(session::RouteInput input) : input_(std::move(input)) {}
  std::optional<session::RouteFix> advance(base::Duration elapsed) override {
    elapsed_ += elapsed;
    // Position comes from the total elapsed time, not the step, so rounding does not build up. At
    // 1.4 m/s, 10 s moves the latitude by 14 / 111195 ≈ 0.000126 degrees.
    const double metres = input_.speed_mps * std::chrono::duration<double>(elapsed_).count();
    session::RouteFix fix;
    fix.coordinate = {input_.points.front().latitude + metres / 111'195.0, input_.points.front().longitude};
    fix.speed_mps = input_.speed_mps;
    return fix;
  }
  // With this estimate and finished() always false, the route is never over during the run.
  double estimate_remaining_secs() const override { return 1e9; }
  std::span<const Coordinate> points() const override { return input_.points; }
  base::Duration elapsed() const override { return elapsed_; }
  session::TravelMode mode() const override { return input_.mode; }
  session::EndBehaviour completion() const override { return input_.completion; }
  bool finished() const override { return false; }

 private:
  session::RouteInput input_;
  base::Duration elapsed_{};
};

// Arguments: phones, seconds of playing.
void BM_SessionsPlayingRoutes(benchmark::State& state) {
  const auto phones = static_cast<int>(state.range(0));
  const auto play = std::chrono::seconds(state.range(1));
  constexpr auto tick = 200ms;
  for (auto _ : state) {
    base::Runtime runtime(4);
    std::vector<std::shared_ptr<Arrivals>> arrivals;
    std::vector<session::SessionHandle> handles;
    session::SessionConfig config;
    config.tick = tick;
    for (int i = 0; i < phones; ++i) {
      arrivals.push_back(std::make_shared<Arrivals>());
      session::SessionServices services(
          [](session::RouteInput input) { return std::make_unique<StraightFollower>(std::move(input)); });
      handles.push_back(session::start_session(std::make_shared<InstantPhone>(arrivals.back()), config,
                                               std::move(services), runtime.executor()));
    }
    session::RouteInput route;
    route.points = {{48.85, 2.35}, {48.86, 2.35}};
    route.speed_mps = 1.4;
    // Taken after every session has started, so session start-up is not part of cpu_used.
    const double cpu_before = bench::cpu_seconds();
    for (auto& handle : handles) {
      // Each start_route runs as a detached coroutine holding its own copies of the handle and the
      // route.
      asio::co_spawn(runtime.executor(), [handle, route]() mutable -> asio::awaitable<void> {
        co_await handle.start_route(route);
      }, asio::detached);
    }
    // The benchmark thread only waits; the sessions tick on the runtime's threads.
    std::this_thread::sleep_for(play);
    // CPU of the whole process, so the runtime threads and this sleeping thread are both counted.
    const double cpu_used = bench::cpu_seconds() - cpu_before;
    const double rss = bench::resident_mib();
    for (auto& handle : handles) {
      asio::co_spawn(runtime.executor(), [handle]() mutable -> asio::awaitable<void> {
        co_await handle.shutdown();
      }, asio::detached);
    }
    // Gives the detached shutdowns time to run before the arrivals are read; their completion is
    // not awaited.
    std::this_thread::sleep_for(200ms);

    // Lateness of every tick against the ideal schedule that starts at the phone's first tick.
    std::vector<double> lateness_ms;
    for (const auto& phone : arrivals) {
      std::lock_guard lock(phone->mutex);
      // The first two requests are the route's first fix and the tick due at once.
      if (phone->times.size() < 3) continue;
      // The schedule is anchored at the second request: request k is due origin + (k − 1) ticks,
      // so k = 2 is due 200 ms after origin.
      const auto origin = phone->times[1];
      for (std::size_t k = 2; k < phone->times.size(); ++k) {
        const auto ideal = origin + tick * static_cast<int>(k - 1);
        lateness_ms.push_back(std::chrono::duration<double, std::milli>(phone->times[k] - ideal).count());
      }
    }
    std::sort(lateness_ms.begin(), lateness_ms.end());
    const auto at = [&](double q) {
      // Picks index floor(q × (n − 1)): with 1000 values the p99 is index 989; no ticks gives 0.
      return lateness_ms.empty() ? 0.0 : lateness_ms[static_cast<std::size_t>(q * static_cast<double>(lateness_ms.size() - 1))];
    };
    state.counters["cpu_pct_of_core_per_phone"] =
        100.0 * cpu_used / std::chrono::duration<double>(play).count() / phones;
    state.counters["lateness_p50_ms"] = at(0.5);
    state.counters["lateness_p99_ms"] = at(0.99);
    // Counts only measured ticks, leaving out the first two requests of each phone.
    state.counters["ticks"] = static_cast<double>(lateness_ms.size());
    state.counters["rss_mib"] = rss;
  }
}
// One iteration of 50 phones playing for 60 s, timed in wall-clock seconds.
BENCHMARK(BM_SessionsPlayingRoutes)->Args({50, 60})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
