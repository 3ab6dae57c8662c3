// The cost of one location update on an open instruments connection: encoding the request,
// writing it, the hub reading and answering it, and the reply reaching its waiter. The hub runs
// in-process over a memory socket pair on a second thread, so both sides run concurrently as
// they do against a phone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "phonesim/instruments/instruments_hub.hpp"
#include "phonewire/memory_socket.hpp"
#include "plist/keyed_archive.hpp"
#include "phonewire/services/dvt/location_simulation.hpp"
#include "phonewire/services/dvt/message.hpp"
#include "phonewire/services/dvt/remote_server.hpp"

namespace {

namespace dvt = phonewire::services::dvt;

// The hub's side on a thread of its own.
class HubThread {
 public:
  explicit HubThread(phonewire::DeviceSocketPtr socket) {
    asio::co_spawn(io_, [this, s = std::move(socket)]() mutable { return hub_.serve(std::move(s)); }, asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HubThread() {
    hub_.close();
    work_.reset();
    thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  phonesim::instruments::InstrumentsHub hub_;
  std::thread thread_;
};

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); }, asio::detached);
  io.restart();
  while (!result) io.run_one();
  return std::move(*result);
}

void BM_LocationUpdate(benchmark::State& state) {
  asio::io_context io;
  auto [ours, theirs] = phonewire::make_memory_socket_pair();
  HubThread hub(std::move(theirs));
  dvt::RemoteServerOptions options;
  auto server = run(io, dvt::open_remote_server(std::move(ours), std::move(options)));
  if (!server) {
    state.SkipWithError("connection did not open");
    return;
  }
  auto channel = run(io, dvt::make_channel(*server, dvt::kLocationSimulationService));
  if (!channel) {
    state.SkipWithError("channel did not open");
    return;
  }

  std::vector<double> latencies_us;
  double latitude = 48.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto result = run(io, dvt::simulate_location(*channel, latitude, 2.35));
    const auto end = std::chrono::steady_clock::now();
    if (!result) {
      state.SkipWithError("update failed");
      break;
    }
    latencies_us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    latitude += 1e-6;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  if (latencies_us.empty()) return;
  std::sort(latencies_us.begin(), latencies_us.end());
  auto percentile = [&](double p) {
    return latencies_us[std::min(latencies_us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(latencies_us.size())))];
  };
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p99_us"] = percentile(0.99);
}
BENCHMARK(BM_LocationUpdate)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// Encoding alone: archiving both coordinates and building the request frame of one update.
void BM_EncodeLocationRequest(benchmark::State& state) {
  for (auto _ : state) {
    dvt::Message message;
    message.message_header.identifier = 7;
    message.message_header.channel = 1;
    message.message_header.expects_reply = true;
    message.aux = dvt::Aux{};
    for (double coordinate : {48.856614, 2.3522219}) {
      message.aux->values.push_back(dvt::AuxValue::array(*plist::archive(plist::Value(coordinate))));
    }
    message.data = plist::Value(std::string(dvt::kSimulateLocationSelector));
    benchmark::DoNotOptimize(dvt::encode_dtx_message(message));
  }
}
BENCHMARK(BM_EncodeLocationRequest);

}  // namespace
