// Load of the session core driving many phones through the whole device wire: multiplexer,
// lockdown, Developer Mode, the tunnel (our TCP stack), the service directory and the instruments
// connection, with the phones simulated by phonesim in a process of its own. Every phone plays a
// long straight route at the fastest tick, so this process's CPU time is the core's and the
// wire's alone.
//
// Each phone's link is wrapped in small recording decorators that note when every location
// request leaves the session and whether the phone answered it; tick lateness is measured from
// those times against the ideal schedule.
//
// The phones spread over several phonesim processes (one serves at most a few hundred).
//
// Arguments: phones, seconds of playing. For a short run while developing:
//   bench_session_wire --benchmark_filter='/phones:5/'

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "core/session/handle.hpp"
#include "core/wire/phone_link.hpp"
#include "phonewire/usbmuxd/address.hpp"
#include "phonewire/usbmuxd/provider.hpp"

#include "allocation_count.hpp"
#include "process_usage.hpp"

extern char** environ;

namespace {

using namespace korvane;
using namespace korvane::core;
using namespace std::chrono_literals;
using pipeline::DeviceResult;
using pipeline::WireResult;

constexpr auto kTick = 200ms;

// ---------------------------------------------------------------------------------------------
// phonesim in processes of their own

// Phones per phonesim process, below the most one process serves (as phones spread over USB
// hubs, they spread over several multiplexers).
constexpr int kPhonesPerProcess = 200;

std::string phone_udid(int index) { return fmt::format("00008110-LOADBENCH{:06d}", index); }
std::uint32_t phone_device_id(int index) { return static_cast<std::uint32_t>(index + 1); }

// CPU seconds (user and system) a process has used so far.
double process_cpu_seconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the parenthesised command name; utime and stime are the 12th and 13th.
  const auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(close_paren + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs `phonesim --config F --port 0` with the phones `first`..`first + count - 1` and reads the
// multiplexer address it prints. A thread of its own goes on reading what phonesim prints (a
// line per location a phone records), so phonesim never blocks on a full pipe; it counts the
// locations. Stops phonesim (by its process id) when dropped.
class PhonesimProcess {
 public:
  PhonesimProcess(int first, int count) {
    write_config(first, count);
    int out[2];
    if (config_path_.empty() || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::string program = PHONESIM_PROGRAM;
    std::string config_flag = "--config";
    std::string port_flag = "--port";
    std::string port = "0";
    char* argv[] = {program.data(), config_flag.data(), config_path_.data(), port_flag.data(), port.data(), nullptr};
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    std::promise<std::optional<phonewire::usbmuxd::TcpAddress>> address;
    auto announced = address.get_future();
    reader_ = std::thread([this, fd = out[0], address = std::move(address)]() mutable { read_output(fd, address); });
    address_ = announced.get();
  }

  ~PhonesimProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();  // phonesim has closed its end
    if (!config_path_.empty()) std::remove(config_path_.c_str());
  }

  PhonesimProcess(const PhonesimProcess&) = delete;
  PhonesimProcess& operator=(const PhonesimProcess&) = delete;

  const std::optional<phonewire::usbmuxd::TcpAddress>& address() const { return address_; }
  double cpu_seconds() const { return pid_ > 0 ? process_cpu_seconds(pid_) : 0; }
  double run_queue_wait_seconds() const { return pid_ > 0 ? bench::run_queue_wait_seconds(std::to_string(pid_)) : 0; }
  // Locations the phones have recorded so far.
  std::size_t locations() const { return locations_.load(); }

 private:
  void write_config(int first, int count) {
    std::string json = R"({"phones": [)";
    for (int i = first; i < first + count; ++i) {
      json += fmt::format(R"({}{{"udid": "{}", "device_id": {}}})", i == first ? "" : ", ", phone_udid(i),
                          phone_device_id(i));
    }
    json += "]}\n";
    char path[] = "/tmp/korvane-load-phones-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return;
    config_path_ = path;
    const bool written = write(fd, json.data(), json.size()) == static_cast<ssize_t>(json.size());
    close(fd);
    if (!written) {
      std::remove(config_path_.c_str());
      config_path_.clear();
    }
  }

  void read_output(int fd, std::promise<std::optional<phonewire::usbmuxd::TcpAddress>>& address) {
    FILE* output = fdopen(fd, "r");
    if (output == nullptr) {
      close(fd);
      address.set_value(std::nullopt);
      return;
    }
    char* line = nullptr;
    std::size_t capacity = 0;
    bool first = true;
    for (ssize_t length; (length = getline(&line, &capacity, output)) >= 0;) {
      std::string_view text(line, static_cast<std::size_t>(length));
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      if (first) {
        first = false;
        auto parsed = phonewire::usbmuxd::parse_socket_address(std::string(text));
        address.set_value(parsed ? std::optional(*parsed) : std::nullopt);
      } else if (text.find("\"latitude\"") != std::string_view::npos) {
        ++locations_;
      }
    }
    if (first) address.set_value(std::nullopt);
    std::free(line);
    std::fclose(output);
  }

  std::string config_path_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::atomic<std::size_t> locations_{0};
  std::optional<phonewire::usbmuxd::TcpAddress> address_;
};

// The phones spread over as many phonesim processes as they need.
class PhonesimFleet {
 public:
  explicit PhonesimFleet(int phones) {
    for (int first = 0; first < phones; first += kPhonesPerProcess) {
      processes_.push_back(std::make_unique<PhonesimProcess>(first, std::min(kPhonesPerProcess, phones - first)));
    }
  }

  bool started() const {
    return std::all_of(processes_.begin(), processes_.end(), [](const auto& process) { return process->address(); });
  }
  // The multiplexer serving phone `index`.
  const phonewire::usbmuxd::TcpAddress& address_of(int index) const {
    return *processes_[static_cast<std::size_t>(index / kPhonesPerProcess)]->address();
  }
  double cpu_seconds() const {
    double total = 0;
    for (const auto& process : processes_) total += process->cpu_seconds();
    return total;
  }
  double run_queue_wait_seconds() const {
    double total = 0;
    for (const auto& process : processes_) total += process->run_queue_wait_seconds();
    return total;
  }
  std::size_t locations() const {
    std::size_t total = 0;
    for (const auto& process : processes_) total += process->locations();
    return total;
  }

 private:
  std::vector<std::unique_ptr<PhonesimProcess>> processes_;
};

// ---------------------------------------------------------------------------------------------
// Recording decorators around the wire link

// What one phone's location channel saw: when each request was made, and how many the phone
// answered.
struct Ledger {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> requests;
  std::size_t answered = 0;
  std::size_t failed = 0;
};

class RecordingChannel final : public pipeline::LocationChannel {
 public:
  RecordingChannel(std::unique_ptr<pipeline::LocationChannel> inner, std::shared_ptr<Ledger> ledger)
      : inner_(std::move(inner)), ledger_(std::move(ledger)) {}

  asio::awaitable<DeviceResult<void>> simulate_location(double latitude, double longitude,
                                                        observe::Observe observe) override {
    {
      std::lock_guard lock(ledger_->mutex);
      ledger_->requests.push_back(std::chrono::steady_clock::now());
    }
    auto pending = inner_->simulate_location(latitude, longitude, std::move(observe));
    auto result = co_await std::move(pending);
    std::lock_guard lock(ledger_->mutex);
    ++(result ? ledger_->answered : ledger_->failed);
    co_return result;
  }
  asio::awaitable<DeviceResult<void>> clear_location(observe::Observe observe) override {
    return inner_->clear_location(std::move(observe));
  }

 private:
  std::unique_ptr<pipeline::LocationChannel> inner_;
  std::shared_ptr<Ledger> ledger_;
};

class RecordingInstruments final : public pipeline::InstrumentsConnection {
 public:
  RecordingInstruments(std::shared_ptr<pipeline::InstrumentsConnection> inner, std::shared_ptr<Ledger> ledger)
      : inner_(std::move(inner)), ledger_(std::move(ledger)) {}

  asio::awaitable<WireResult<std::unique_ptr<pipeline::LocationChannel>>> open_location_channel() override {
    auto channel = co_await inner_->open_location_channel();
    if (!channel) co_return channel;
    co_return std::make_unique<RecordingChannel>(std::move(*channel), ledger_);
  }

 private:
  std::shared_ptr<pipeline::InstrumentsConnection> inner_;
  std::shared_ptr<Ledger> ledger_;
};

class RecordingTunnel final : public pipeline::DeviceTunnel {
 public:
  RecordingTunnel(std::unique_ptr<pipeline::DeviceTunnel> inner, std::shared_ptr<Ledger> ledger)
      : inner_(std::move(inner)), ledger_(std::move(ledger)) {}

  std::optional<std::uint16_t> service_port(std::string_view service) const override {
    return inner_->service_port(service);
  }
  asio::awaitable<WireResult<std::unique_ptr<pipeline::TunnelStream>>> connect_tcp(std::uint16_t port) override {
    return inner_->connect_tcp(port);
  }
  asio::awaitable<WireResult<std::shared_ptr<pipeline::InstrumentsConnection>>> start_instruments(
      std::unique_ptr<pipeline::TunnelStream> stream) override {
    auto connection = co_await inner_->start_instruments(std::move(stream));
    if (!connection) co_return connection;
    co_return std::make_shared<RecordingInstruments>(std::move(*connection), ledger_);
  }

 private:
  std::unique_ptr<pipeline::DeviceTunnel> inner_;
  std::shared_ptr<Ledger> ledger_;
};

class RecordingPhone final : public pipeline::PhoneLink {
 public:
  RecordingPhone(std::shared_ptr<pipeline::PhoneLink> inner, std::shared_ptr<Ledger> ledger)
      : inner_(std::move(inner)), ledger_(std::move(ledger)) {}

  std::string udid() const override { return inner_->udid(); }
  asio::awaitable<WireResult<pipeline::DeveloperModeAnswer>> developer_mode_request(
      pipeline::DeveloperModeAction action) override {
    return inner_->developer_mode_request(action);
  }
  asio::awaitable<DeviceResult<std::unique_ptr<pipeline::DeviceTunnel>>> open_tunnel(observe::Observe observe) override {
    auto tunnel = co_await inner_->open_tunnel(std::move(observe));
    if (!tunnel) co_return tunnel;
    co_return std::make_unique<RecordingTunnel>(std::move(*tunnel), ledger_);
  }
  asio::awaitable<WireResult<std::unique_ptr<pipeline::HeartbeatConnection>>> connect_heartbeat() override {
    return inner_->connect_heartbeat();
  }
  asio::awaitable<WireResult<std::unique_ptr<pipeline::ImageMounter>>> connect_image_mounter() override {
    return inner_->connect_image_mounter();
  }
  asio::awaitable<WireResult<std::uint64_t>> read_unique_chip_id() override { return inner_->read_unique_chip_id(); }
  asio::awaitable<std::optional<std::string>> read_product_version() override { return inner_->read_product_version(); }

 private:
  std::shared_ptr<pipeline::PhoneLink> inner_;
  std::shared_ptr<Ledger> ledger_;
};

// ---------------------------------------------------------------------------------------------
// Measuring

double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Lateness of every tick of every phone, in milliseconds. The first two requests after the
// route starts are its first fix and the overdue tick that follows at once; the ideal schedule
// runs one tick apart from the second.
std::vector<double> tick_lateness_ms(const std::vector<std::shared_ptr<Ledger>>& ledgers) {
  std::vector<double> lateness;
  for (const auto& ledger : ledgers) {
    std::lock_guard lock(ledger->mutex);
    const auto& times = ledger->requests;
    for (std::size_t k = 2; k < times.size(); ++k) {
      const auto ideal = times[1] + kTick * static_cast<int>(k - 1);
      lateness.push_back(std::chrono::duration<double, std::milli>(times[k] - ideal).count());
    }
  }
  std::sort(lateness.begin(), lateness.end());
  return lateness;
}

double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

bool is_ready(const session::SessionHandle& handle) {
  return std::holds_alternative<session::link::Ready>(handle.session_state().link);
}

int count_ready(const std::vector<session::SessionHandle>& handles) {
  return static_cast<int>(std::count_if(handles.begin(), handles.end(), is_ready));
}

// Sends one request to every session and waits until all have answered (at most `cap`);
// returns how many answered with success.
template <typename Send>
int send_to_all(base::Runtime& runtime, std::vector<session::SessionHandle>& handles, Send send,
                std::chrono::seconds cap) {
  auto answered = std::make_shared<std::atomic<int>>(0);
  auto succeeded = std::make_shared<std::atomic<int>>(0);
  for (auto& handle : handles) {
    asio::co_spawn(runtime.executor(), [handle, send, answered, succeeded]() mutable -> asio::awaitable<void> {
      const auto result = co_await send(handle);
      if (result) ++*succeeded;
      ++*answered;
    }, asio::detached);
  }
  const auto until = std::chrono::steady_clock::now() + cap;
  while (*answered < static_cast<int>(handles.size()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  return succeeded->load();
}

// Arguments: phones, seconds of playing.
void BM_SessionsPlayingRoutesThroughWire(benchmark::State& state) {
  const auto phones = static_cast<int>(state.range(0));
  const auto play = std::chrono::seconds(state.range(1));
  for (auto _ : state) {
    PhonesimFleet phonesim(phones);
    if (!phonesim.started()) {
      state.SkipWithError("phonesim did not start");
      return;
    }
    base::Runtime runtime(4);
    std::vector<std::shared_ptr<Ledger>> ledgers;
    std::vector<session::SessionHandle> handles;
    session::SessionConfig config;
    config.tick = kTick;

    const auto connect_start = std::chrono::steady_clock::now();
    const double connect_cpu_before = bench::cpu_seconds();
    const double connect_wait_before = bench::run_queue_wait_seconds();
    const double phonesim_connect_cpu_before = phonesim.cpu_seconds();
    const double phonesim_connect_wait_before = phonesim.run_queue_wait_seconds();
    for (int i = 0; i < phones; ++i) {
      const auto udid = phone_udid(i);
      const auto device_id = phone_device_id(i);
      auto provider = std::make_shared<phonewire::usbmuxd::UsbmuxdProvider>(phonesim.address_of(i), device_id, udid,
                                                                            device_id, "Korvane");
      ledgers.push_back(std::make_shared<Ledger>());
      auto link = std::make_shared<RecordingPhone>(wire::make_wire_phone_link(std::move(provider), udid), ledgers.back());
      session::SessionServices services(session::route_followers());
      handles.push_back(session::start_session(std::move(link), config, std::move(services), runtime.executor()));
    }
    const auto connect_until = connect_start + 120s;
    while (count_ready(handles) < phones && std::chrono::steady_clock::now() < connect_until) {
      std::this_thread::sleep_for(5ms);
    }
    const double connect_secs = seconds_between(connect_start, std::chrono::steady_clock::now());
    state.counters["connect_cpu_s"] = bench::cpu_seconds() - connect_cpu_before;
    state.counters["connect_cpu_wait_s"] = bench::run_queue_wait_seconds() - connect_wait_before;
    state.counters["phonesim_connect_cpu_s"] = phonesim.cpu_seconds() - phonesim_connect_cpu_before;
    state.counters["phonesim_connect_cpu_wait_s"] = phonesim.run_queue_wait_seconds() - phonesim_connect_wait_before;
    if (const int ready = count_ready(handles); ready < phones) {
      state.SkipWithError(fmt::format("only {} of {} phones got ready", ready, phones).c_str());
      send_to_all(runtime, handles, [](session::SessionHandle& handle) { return handle.shutdown(); }, 30s);
      return;
    }

    // The tick cadence of a session starts when its phone gets ready. Once a whole tick has
    // passed, the route's first tick is overdue and starts a fresh cadence the moment it fires,
    // which is what the ideal schedule assumes.
    std::this_thread::sleep_for(2 * kTick);

    // A straight walk north, far longer than the run; realism off so every tick is one step.
    session::RouteInput route;
    route.points = {{48.85, 2.35}, {48.95, 2.35}};
    route.speed_mps = 5;
    route.realism = false;

    const double cpu_before = bench::cpu_seconds();
    const double wait_before = bench::run_queue_wait_seconds();
    const std::uint64_t allocations_before = bench::allocation_count();
    const double phonesim_cpu_before = phonesim.cpu_seconds();
    const std::size_t recorded_before = phonesim.locations();
    const auto play_start = std::chrono::steady_clock::now();
    const int started = send_to_all(
        runtime, handles, [route](session::SessionHandle& handle) { return handle.start_route(route); }, 30s);
    std::this_thread::sleep_until(play_start + play);
    const double cpu_used = bench::cpu_seconds() - cpu_before;
    const double cpu_wait = bench::run_queue_wait_seconds() - wait_before;
    const std::uint64_t allocations = bench::allocation_count() - allocations_before;
    const double phonesim_cpu_used = phonesim.cpu_seconds() - phonesim_cpu_before;
    const double wall = seconds_between(play_start, std::chrono::steady_clock::now());
    const double rss = bench::resident_mib();
    const int still_ready = count_ready(handles);
    const auto lateness = tick_lateness_ms(ledgers);
    std::size_t requested = 0;
    std::size_t answered = 0;
    std::size_t failed = 0;
    for (const auto& ledger : ledgers) {
      std::lock_guard lock(ledger->mutex);
      requested += ledger->requests.size();
      answered += ledger->answered;
      failed += ledger->failed;
    }

    send_to_all(runtime, handles, [](session::SessionHandle& handle) { return handle.shutdown(); }, 30s);
    handles.clear();

    // A phone records a fix before it answers, and its line about it may still be in the pipe:
    // once every fix answered up to the shutdown is on record, the phones have them all.
    std::size_t answered_by_shutdown = 0;
    for (const auto& ledger : ledgers) {
      std::lock_guard lock(ledger->mutex);
      answered_by_shutdown += ledger->answered;
    }
    const auto drained_by = std::chrono::steady_clock::now() + 10s;
    while (phonesim.locations() - recorded_before < answered_by_shutdown && std::chrono::steady_clock::now() < drained_by) {
      std::this_thread::sleep_for(10ms);
    }
    const std::size_t recorded = phonesim.locations() - recorded_before;

    state.counters["connect_s"] = connect_secs;
    state.counters["cpu_pct_of_core_per_phone"] = 100.0 * cpu_used / wall / phones;
    state.counters["phonesim_cpu_pct_of_core"] = 100.0 * phonesim_cpu_used / wall;
    // Time the core's threads were ready but had no CPU, per second of play: the load of the
    // shared machine as the core felt it.
    state.counters["cpu_wait_s_per_s"] = cpu_wait / wall;
    state.counters["lateness_p50_ms"] = quantile(lateness, 0.50);
    state.counters["lateness_p99_ms"] = quantile(lateness, 0.99);
    state.counters["lateness_max_ms"] = lateness.empty() ? 0.0 : lateness.back();
    state.counters["rss_mib"] = rss;
    state.counters["allocations_per_fix"] =
        requested == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(requested);
    state.counters["fixes_requested"] = static_cast<double>(requested);
    state.counters["fixes_received"] = static_cast<double>(answered);
    state.counters["fixes_answered_by_shutdown"] = static_cast<double>(answered_by_shutdown);
    state.counters["fixes_recorded_by_phones"] = static_cast<double>(recorded);
    state.counters["fixes_failed"] = static_cast<double>(failed);
    state.counters["ready_at_end"] = still_ready;
    if (started < phones) {
      state.SkipWithError(fmt::format("{} of {} routes did not start", phones - started, phones).c_str());
    } else if (still_ready < phones) {
      state.SkipWithError(fmt::format("{} of {} phones were no longer ready", phones - still_ready, phones).c_str());
    }
  }
}
BENCHMARK(BM_SessionsPlayingRoutesThroughWire)
    ->ArgNames({"phones", "seconds"})
    ->Args({5, 5})
    ->Args({50, 60})
    ->Args({200, 60})
    ->Args({500, 60})
    ->Args({1000, 60})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
