// One device listing of ten simulated phones, all paired and supported: the multiplexer's list,
// then per phone a lockdown connection with three values and a pair-record lookup. Reported as
// the median time of one listing (the goal is under 50 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "core/device/listing.hpp"
#include "phonesim/simulator.hpp"

namespace {

constexpr std::size_t kPhones = 10;

struct Rig {
  Rig() {
    phonesim::SimConfig config;
    for (std::uint32_t i = 0; i < kPhones; ++i) {
      // Each phone gets a distinct identifier suffix and a device number 0x7100 + i, so the ten
      // phones are told apart.
      config.phones.push_back(phonesim::default_phone("00008120-LISTBENCH" + std::to_string(i), 0x7100 + i));
    }
    simulator = std::move(*phonesim::Simulator::create(std::move(config)));
    address = *simulator->start(phonesim::ListenTcp{});
  }
  ~Rig() { simulator->stop(); }

  std::size_t list_once() {
    std::size_t rows = 0;
    // The previous listing left the context stopped or out of work; without the restart, run()
    // would return at once.
    io.restart();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto listing = korvane::core::device::list_devices(
              address, korvane::core::device::ListOptions{.clock = korvane::base::system_clock()});
          auto listed = co_await std::move(listing);
          // A failed listing leaves rows at 0, which the benchmark treats as an incomplete
          // listing.
          if (listed) rows = listed->rows.size();
        },
        [&](std::exception_ptr) { io.stop(); });
    io.run();
    return rows;
  }

  std::unique_ptr<phonesim::Simulator> simulator;
  phonewire::usbmuxd::UsbmuxdAddress address;
  asio::io_context io;
};

void BM_ListTenPhones(benchmark::State& state) {
  Rig rig;
  std::vector<double> times_ms;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const auto rows = rig.list_once();
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    // A listing short of any phone ends the run with an error rather than timing it.
    if (rows != kPhones) {
      state.SkipWithError("the listing did not list every phone");
      break;
    }
    times_ms.push_back(took);
    // Manual time is given in seconds, so 12.5 ms becomes 0.0125.
    state.SetIterationTime(took / 1000.0);
  }
  if (times_ms.empty()) return;
  // Only the element at size/2 is placed; with four samples that is the third smallest.
  std::nth_element(times_ms.begin(), times_ms.begin() + times_ms.size() / 2, times_ms.end());
  state.counters["median_ms"] = times_ms[times_ms.size() / 2];
}
BENCHMARK(BM_ListTenPhones)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
