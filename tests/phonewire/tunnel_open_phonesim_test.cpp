// Opening the developer tunnel against the simulated phone: the directory read through it, data
// through a tunnel connection, the instruments hub behind it, and the attempts with their
// pauses on a virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "phonesim/core_device_proxy.hpp"
#include "phonesim/simulator.hpp"
#include "phonesim/tunnel/rsd_peer.hpp"
#include "phonesim/tunnel/services.hpp"
#include "phonewire/services/core_device_proxy.hpp"
#include "phonewire/services/dvt/location_simulation.hpp"
#include "phonewire/services/dvt/remote_server.hpp"
#include "phonewire/usbmuxd/provider.hpp"
#include "support/slowdown.hpp"

namespace phonewire::services {
namespace {

using namespace std::chrono_literals;
using korvane::base::VirtualClock;

// The rig sets this as the phone's echo port. kRsdPort equals the directory port a phone gets by
// default, as the config test confirms. kHubPort is the instruments hub port the directory is
// expected to list.
constexpr std::uint16_t kEchoPort = 7;
constexpr std::uint16_t kRsdPort = 58783;
constexpr std::uint16_t kHubPort = 50101;

// A provider that fails its first `failures` connections, then passes them on.
class FlakyProvider final : public DeviceProvider {
 public:
  FlakyProvider(const DeviceProvider& inner, int failures) : inner_(inner), failures_(failures) {}
  std::string debug() const override { return "Flaky(" + inner_.debug() + ")"; }
  asio::awaitable<PhonewireResult<DeviceConnection>> connect(std::uint16_t port) const override {
    // fetch_sub returns the value before decrementing. With failures 1, the first call sees 1 and
    // fails. Later calls see 0, -1 and so on, and pass through.
    if (failures_.fetch_sub(1) > 0) co_return std::unexpected(PhonewireError(PhonewireError::Kind::DeviceNotFound));
    co_return co_await inner_.connect(port);
  }
  const std::string& label() const override { return inner_.label(); }
  asio::awaitable<PhonewireResult<pairing::PairingFile>> get_pairing_file() const override {
    co_return co_await inner_.get_pairing_file();
  }

 private:
  // A reference, so the wrapped provider must outlive this object. In the tests it lives in the
  // rig.
  const DeviceProvider& inner_;
  // Atomic and mutable because connect is const but must count down.
  mutable std::atomic<int> failures_;
};

// One simulated phone with its tunnel, and the client side's io_context, which lives as long as
// the rig so that every connection keeps one.
struct TunnelRig {
  explicit TunnelRig(const std::function<void(phonesim::PhoneConfig&)>& adjust = {}) {
    phonesim::SimConfig config;
    // A device id of its own per rig keeps the tunnel addresses apart from earlier rigs' peers.
    static std::uint32_t next_id = 0x7100;
    phone = phonesim::default_phone("00008030-TUNNELPHONE" + std::to_string(next_id), next_id);
    ++next_id;
    phone.tunnel.echo_port = kEchoPort;
    // adjust sees the phone after the defaults and echo port are set, so it can override them.
    if (adjust) adjust(phone);
    config.phones.push_back(phone);
    auto created = phonesim::Simulator::create(std::move(config));
    EXPECT_TRUE(created) << created.error();
    simulator = std::move(*created);
    auto address = simulator->start(phonesim::ListenTcp{});
    EXPECT_TRUE(address) << address.error();
    // The client provider points at the simulator's listening address with this phone's ids.
    provider.emplace(*address, phone.device_id, phone.udid, phone.device_id, "Korvane");
  }
  ~TunnelRig() {
    // Lets the client side's tasks finish before the simulator behind them stops.
    settle();
    simulator->stop();
  }

  // Runs `task` to its end; while it runs, a virtual clock with sleepers moves on in steps of
  // `step`, and the time moved is added to `advanced`.
  template <typename Task>
  bool run(Task task, std::chrono::seconds cap = 60s, VirtualClock* clock = nullptr,
           korvane::base::Duration step = 100ms, korvane::base::Duration* advanced = nullptr) {
    bool finished = false;
    // The completion handler marks the end and rethrows, so an exception from the task escapes
    // io.run_for into the test.
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      finished = true;
      if (e) std::rethrow_exception(e);
    });
    // cap bounds real time. run returns false when the task has not finished by then, which the
    // tests assert on.
    const auto until = std::chrono::steady_clock::now() + cap;
    while (!finished && std::chrono::steady_clock::now() < until) {
      // run_for leaves the context stopped once it runs out of work, so it must be restarted each
      // round.
      io.restart();
      // The stack's own timers sleep on the clock too, so it moves while phonesim answers: a
      // slow build gives each step the more real time it needs, for the same virtual time.
      io.run_for(korvane::testing::patient(5ms));
      // The clock only moves when something sleeps on it, and each move is added to advanced. For
      // example, two one-second pauses stepped at 100 ms add up to 2 s.
      if (clock != nullptr && !finished && clock->sleepers() > 0) {
        clock->advance(step);
        if (advanced != nullptr) *advanced += step;
      }
    }
    return finished;
  }
  // One tunnel attempt; on `clock` when given, moved on in half-second steps. None when the
  // attempt did not end within a minute.
  std::optional<TunnelOpenResult> attempt_once(const std::shared_ptr<VirtualClock>& clock = nullptr) {
    std::optional<TunnelOpenResult> opened;
    run([&]() -> asio::awaitable<void> {
      TunnelOpenOptions options;
      if (clock) options.clock = clock;
      opened = co_await open_tunnel_attempt(*provider, std::move(options));
    }, 60s, clock.get(), 500ms);
    return opened;
  }
  // Lets dropped stacks and streams finish their tasks.
  void settle() {
    // Gives pending handlers 200 ms of real time after earlier runs stopped the context.
    io.restart();
    io.run_for(200ms);
  }

  phonesim::PhoneConfig phone;
  std::unique_ptr<phonesim::Simulator> simulator;
  std::optional<usbmuxd::UsbmuxdProvider> provider;
  asio::io_context io;
};

TEST(TunnelOpenPhonesim, DirectoryListsTheHubAndEchoMovesEightMebibytesBothWays) {
  TunnelRig rig([](phonesim::PhoneConfig& phone) {
    // One extra service on top of the hub the phone lists by default, so the directory holds two
    // entries.
    phone.tunnel.services = {{"com.apple.mobile.lockdown.remote.trusted", 50102}};
  });
  std::optional<TunnelOpenResult> opened;
  ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> {
    TunnelOpenOptions options;
    opened = co_await open_tunnel(*rig.provider, std::move(options));
  }));
  ASSERT_TRUE(*opened) << opened->error().display();
  DeviceTunnel& tunnel = **opened;
  EXPECT_EQ(tunnel.rsd_port, kRsdPort);
  ASSERT_TRUE(tunnel.services.services.contains("com.apple.instruments.dtservicehub"));
  EXPECT_EQ(tunnel.services.services.at("com.apple.instruments.dtservicehub").port, kHubPort);
  EXPECT_EQ(tunnel.services.services.at("com.apple.mobile.lockdown.remote.trusted").port, 50102);
  EXPECT_EQ(tunnel.services.services.size(), 2u);
  // The simulator counted one tunnel handshake for this open.
  EXPECT_EQ(rig.simulator->core_device_proxy()->handshakes(), 1u);
  {
    // The directory request went to the phone on its first stream.
    auto log = rig.simulator->core_device_proxy()->rsd_log(rig.phone.udid);
    // The log is filled by the simulator, so it is read under its mutex.
    std::lock_guard lock(log->mutex);
    EXPECT_FALSE(log->received.empty());
  }

  // 8 MiB written while the echo comes back, read concurrently so neither side stalls.
  constexpr std::size_t kTotal = 8u << 20;
  std::vector<std::uint8_t> sent(kTotal);
  // A position-dependent pattern, so a lost, repeated or reordered byte shows in the comparison.
  for (std::size_t i = 0; i < kTotal; ++i) sent[i] = phonesim::tunnel::pattern_byte(i);
  std::vector<std::uint8_t> received;
  std::optional<std::error_code> failure;
  bool connected = false;
  bool writer_done = false;
  ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> {
    auto stream = co_await tcp::connect_tunnel_tcp(tunnel.stack, kEchoPort);
    if (!stream) {
      failure = stream.error();
      co_return;
    }
    connected = true;
    std::shared_ptr<DeviceSocket> socket = std::move(*stream);
    auto executor = co_await asio::this_coro::executor;
    // The writer runs beside the reader on the same executor. It captures the shared socket by
    // value, so the socket stays alive even after the reading coroutine ends.
    asio::co_spawn(executor, [&, socket]() -> asio::awaitable<void> {
      // 8 MiB is 8,388,608 bytes, written as 83 chunks of 100,000 bytes and a last one of 88,608.
      for (std::size_t at = 0; at < kTotal; at += 100'000) {
        const std::span<const std::uint8_t> chunk = std::span(sent).subspan(at, std::min<std::size_t>(100'000, kTotal - at));
        if (auto w = co_await write_all(*socket, chunk); !w) {
          failure = w.error();
          break;
        }
      }
      (void)co_await socket->flush();
      (void)co_await socket->shutdown();
      writer_done = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    std::vector<std::uint8_t> buffer(65536);
    while (received.size() < kTotal) {
      auto got = co_await socket->read(buffer);
      // Stops on a read error or end of stream (zero bytes), leaving received short for the size
      // check.
      if (!got || *got == 0) break;
      received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    }
  }, 120s));
  // The writer finishes its side too (flush and shutdown after the last byte).
  ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> {
    // Polls writer_done with 1 ms real sleeps, giving up if a sleep reports false.
    const auto clock = korvane::base::system_clock();
    for (;;) {
      if (writer_done) break;
      const auto pause = std::chrono::milliseconds(1);
      const bool slept = co_await clock->sleep_for(pause);
      if (!slept) break;
    }
  }, 20s));
  // Checked first, so a connect failure shows its message instead of a size mismatch.
  ASSERT_TRUE(connected) << (failure ? failure->message() : "");
  EXPECT_FALSE(failure) << failure->message();
  ASSERT_EQ(received.size(), kTotal);
  EXPECT_TRUE(received == sent);
}

TEST(TunnelOpenPhonesim, LocationThroughTheTunnelReachesTheHub) {
  TunnelRig rig;
  std::optional<TunnelOpenResult> opened;
  std::optional<PhonewireError> failure;
  std::optional<dvt::RemoteServer> server;
  ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> {
    TunnelOpenOptions options;
    opened = co_await open_tunnel(*rig.provider, std::move(options));
    if (!*opened) co_return;
    // The hub's port comes from the directory read through the tunnel, not from a constant.
    const auto port = (*opened)->services.services.at(std::string(dvt::kServiceName)).port;
    auto stream = co_await tcp::connect_tunnel_tcp((*opened)->stack, port);
    if (!stream) {
      failure = PhonewireError::socket(stream.error());
      co_return;
    }
    DeviceSocketPtr hub_stream = std::move(*stream);
    dvt::RemoteServerOptions remote_options;
    auto remote = co_await dvt::open_remote_server(std::move(hub_stream), std::move(remote_options));
    if (!remote) {
      failure = remote.error();
      co_return;
    }
    server.emplace(std::move(*remote));
    auto channel = co_await dvt::make_channel(*server, dvt::kLocationSimulationService);
    if (!channel) {
      failure = channel.error();
      co_return;
    }
    if (auto simulated = co_await dvt::simulate_location(*channel, 48.8584, 2.2945); !simulated) failure = simulated.error();
  }));
  ASSERT_TRUE(*opened) << opened->error().display();
  ASSERT_FALSE(failure) << failure->debug();
  // The simulated hub must have recorded exactly this one simulated fix, with the same
  // coordinates.
  const auto locations = rig.simulator->core_device_proxy()->hub(rig.phone.udid)->locations();
  ASSERT_EQ(locations.size(), 1u);
  EXPECT_EQ(locations[0].kind, phonesim::instruments::RecordedLocation::Kind::simulated);
  EXPECT_EQ(locations[0].latitude, 48.8584);
  EXPECT_EQ(locations[0].longitude, 2.2945);
  // The hub session uses a stream of the tunnel, so it is dropped before the tunnel.
  server.reset();
  opened.reset();
}

TEST(TunnelOpenPhonesim, Ipv4DirectoryWithoutTheHubAndASecondTunnelReplacingTheFirst) {
  TunnelRig rig([](phonesim::PhoneConfig& phone) {
    phone.tunnel.list_instruments = false;
    // The low byte of the device id goes into both IPv4 addresses, keeping rigs' subnets apart.
    phone.tunnel.phone_address = "10.88." + std::to_string(phone.device_id & 0xFF) + ".1";
    phone.tunnel.computer_address = "10.88." + std::to_string(phone.device_id & 0xFF) + ".2";
    phone.tunnel.netmask = "255.255.255.0";
  });
  std::optional<TunnelOpenResult> first, second;
  ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> {
    TunnelOpenOptions first_options;
    first = co_await open_tunnel(*rig.provider, std::move(first_options));
    // The probe's tunnel is still open when the next one is asked for.
    TunnelOpenOptions second_options;
    second = co_await open_tunnel(*rig.provider, std::move(second_options));
  }));
  ASSERT_TRUE(*first) << first->error().display();
  ASSERT_TRUE(*second) << second->error().display();
  // With list_instruments off, and no extra services, the directory is empty.
  EXPECT_TRUE((*second)->services.services.empty());
  // Two handshakes: the second open made its own while the first tunnel was still held.
  EXPECT_EQ(rig.simulator->core_device_proxy()->handshakes(), 2u);
}

TEST(TunnelOpenPhonesim, DirectoryAnswersWithATypedUuidAndNullFields) {
  struct Form {
    bool uuid_typed, null_fields;
  };
  for (const Form form : {Form{true, false}, Form{false, true}, Form{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "uuid typed " << form.uuid_typed << ", null fields " << form.null_fields);
    TunnelRig rig([&](phonesim::PhoneConfig& phone) {
      phone.tunnel.directory_uuid_typed = form.uuid_typed;
      phone.tunnel.directory_null_fields = form.null_fields;
    });
    const auto opened = rig.attempt_once();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(*opened) << opened->error().display();
    const RsdHandshake& directory = (*opened)->services;
    // The typed form comes back as lowercase text and the untyped form as uppercase text.
    EXPECT_EQ(directory.uuid, form.uuid_typed ? "5b7d1c52-3a5e-4f0a-9c1d-8e2f6a4b3c21" : "5B7D1C52-3A5E-4F0A-9C1D-8E2F6A4B3C21");
    const auto& hub = directory.services.at(phonesim::kInstrumentsHubServiceName);
    EXPECT_EQ(hub.port, kHubPort);
    // A null entitlement reads as empty text.
    EXPECT_EQ(hub.entitlement, form.null_fields ? "" : "com.apple.private.dt.remote");
    EXPECT_FALSE(hub.features);
    EXPECT_EQ(hub.service_version, 1);
    // A null port reads as an empty text, which names no port: that entry alone is left out.
    EXPECT_FALSE(directory.services.contains(phonesim::tunnel::kNullPortService));
    // HardwareModel appears only in the null-fields form, and then as an empty string.
    EXPECT_EQ(directory.properties.find("HardwareModel") != nullptr, form.null_fields);
    if (form.null_fields) EXPECT_EQ(*directory.properties.find("HardwareModel"), plist::Value(""));
    EXPECT_EQ(*directory.properties.find("ProductType"), plist::Value("iPhone15,2"));
  }
}

TEST(TunnelOpenPhonesim, ThreeFailedAttemptsPauseTwiceAndReturnTheLast) {
  // Every lockdown StartSession fails with InvalidHostID, so each attempt stops at the device
  // stage.
  TunnelRig rig([](phonesim::PhoneConfig& phone) { phone.faults.lockdown_errors["StartSession"] = "InvalidHostID"; });
  auto clock = std::make_shared<VirtualClock>();
  std::optional<TunnelOpenResult> opened;
  korvane::base::Duration paused{};
  ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> {
    TunnelOpenOptions options{clock};
    opened = co_await open_tunnel(*rig.provider, std::move(options));
  }, 60s, clock.get(), 100ms, &paused));
  ASSERT_FALSE(*opened);
  EXPECT_EQ(opened->error().stage, TunnelOpenError::Stage::device);
  EXPECT_EQ(opened->error().error.kind(), PhonewireError::Kind::InvalidHostID);
  EXPECT_EQ(paused, 2s);  // after attempts 1 and 2, none after 3
  std::size_t sessions = 0;
  // Counts StartSession requests by looking for a string Request entry in each lockdown request
  // body.
  for (const auto& request : rig.simulator->lockdown_requests()) {
    const auto* name = request.body.find("Request");
    if (name != nullptr && name->as_string() != nullptr && *name->as_string() == "StartSession") ++sessions;
  }
  EXPECT_EQ(sessions, 3u);
  // No attempt got as far as the tunnel handshake.
  EXPECT_EQ(rig.simulator->core_device_proxy()->handshakes(), 0u);
}

TEST(TunnelOpenPhonesim, OneFailureThenSuccessPausesOnce) {
  TunnelRig rig;
  // Only the first connect fails, so exactly one retry pause is expected.
  FlakyProvider flaky(*rig.provider, 1);
  auto clock = std::make_shared<VirtualClock>();
  std::optional<TunnelOpenResult> opened;
  korvane::base::Duration paused{};
  // The stack's timers share the virtual clock; stepping stops once the tunnel is open.
  ASSERT_TRUE(rig.run([&]() -> asio::awaitable<void> {
    TunnelOpenOptions options{clock};
    opened = co_await open_tunnel(flaky, std::move(options));
  }, 60s, clock.get(), 100ms, &paused));
  ASSERT_TRUE(*opened) << opened->error().display();
  // At least the one-second pause. Staying under 2 s shows no second pause, even though the
  // stack's timers also move the clock.
  EXPECT_GE(paused, 1s);
  EXPECT_LT(paused, 2s);
  EXPECT_EQ(rig.simulator->core_device_proxy()->handshakes(), 1u);
}

TEST(TunnelOpenPhonesim, FailuresInsideTheTunnelAreTunnelFailures) {
  {
    // The phone names a host name instead of an address.
    TunnelRig rig([](phonesim::PhoneConfig& phone) { phone.tunnel.phone_address = "phone.local"; });
    // A host name where an address belongs fails to parse, and that counts as a tunnel failure.
    const auto opened = rig.attempt_once();
    ASSERT_TRUE(opened);
    ASSERT_FALSE(*opened);
    EXPECT_EQ(opened->error().stage, TunnelOpenError::Stage::tunnel_failed);
    EXPECT_EQ(opened->error().error.kind(), PhonewireError::Kind::AddrParseError);
  }
  {
    // The directory's port never answers: the connect deadline passes on the virtual clock.
    TunnelRig rig([](phonesim::PhoneConfig& phone) { phone.tunnel.silent_ports = {kRsdPort}; });
    // A virtual clock lets the connect deadline pass in 500 ms steps, without waiting it out in
    // real time.
    auto clock = std::make_shared<VirtualClock>();
    const auto opened = rig.attempt_once(clock);
    ASSERT_TRUE(opened);
    ASSERT_FALSE(*opened);
    EXPECT_EQ(opened->error().stage, TunnelOpenError::Stage::tunnel_failed);
    const auto source = opened->error().error.source();
    ASSERT_TRUE(source && std::holds_alternative<std::error_code>(*source));
    EXPECT_EQ(std::get<std::error_code>(*source), tcp::TunnelErrc::connect_timeout);
    // The displayed text also names the channel receive timeout.
    EXPECT_NE(opened->error().display().find("channel recv timeout"), std::string::npos) << opened->error().display();
  }
  {
    // A phone that names no directory port: the attempt connects to port 0 and fails there.
    TunnelRig rig([](phonesim::PhoneConfig& phone) { phone.tunnel.rsd_port = 0; });
    // Port 0 gives a socket error inside the tunnel.
    const auto opened = rig.attempt_once();
    ASSERT_TRUE(opened);
    ASSERT_FALSE(*opened);
    EXPECT_EQ(opened->error().stage, TunnelOpenError::Stage::tunnel_failed);
    EXPECT_EQ(opened->error().error.kind(), PhonewireError::Kind::Socket);
  }
  {
    // A phone that does not offer the tunnel closes the connection: a device error.
    TunnelRig rig([](phonesim::PhoneConfig& phone) { phone.tunnel.enabled = false; });
    const auto opened = rig.attempt_once();
    ASSERT_TRUE(opened);
    ASSERT_FALSE(*opened);
    // A refusal before any tunnel exists is classed as a device failure.
    EXPECT_EQ(opened->error().stage, TunnelOpenError::Stage::device);
    EXPECT_EQ(opened->error().error.kind(), PhonewireError::Kind::Socket);
  }
}

TEST(TunnelOpenPhonesim, ConfigReadsTheTunnelSection) {
  // Phone A takes all tunnel defaults. Phone B sets every field and has a device id above 65535,
  // which is accepted.
  auto config = phonesim::parse_config(R"({"phones": [
    {"udid": "A", "device_id": 3},
    {"udid": "B", "device_id": 70000, "tunnel": {"enabled": false, "phone_address": "10.1.0.1",
      "computer_address": "10.1.0.2", "netmask": "255.255.0.0", "mtu": 1280, "rsd_port": 1234,
      "instruments_port": 4321, "list_instruments": false, "services": {"x.y": 9}, "echo_port": 7,
      "silent_ports": [1, 2], "directory_uuid_typed": true, "directory_null_fields": true}}]})");
  ASSERT_TRUE(config) << config.error();
  const auto& defaults = config->phones[0].tunnel;
  EXPECT_TRUE(defaults.enabled);
  // The default addresses carry phone A's device id, 3.
  EXPECT_EQ(defaults.phone_address, "fd35:0:3::1");
  EXPECT_EQ(defaults.computer_address, "fd35:0:3::2");
  EXPECT_EQ(defaults.rsd_port, kRsdPort);
  EXPECT_TRUE(defaults.list_instruments);
  EXPECT_FALSE(defaults.directory_uuid_typed || defaults.directory_null_fields);
  const auto& set = config->phones[1].tunnel;
  EXPECT_FALSE(set.enabled);
  EXPECT_EQ(set.phone_address, "10.1.0.1");
  EXPECT_EQ(set.computer_address, "10.1.0.2");
  EXPECT_EQ(set.netmask, "255.255.0.0");
  EXPECT_EQ(set.mtu, 1280);
  EXPECT_EQ(set.rsd_port, 1234);
  EXPECT_EQ(set.instruments_port, 4321);
  EXPECT_FALSE(set.list_instruments);
  EXPECT_EQ(set.services, (std::map<std::string, std::uint16_t>{{"x.y", 9}}));
  EXPECT_EQ(set.echo_port, 7);
  EXPECT_EQ(set.silent_ports, (std::set<std::uint16_t>{1, 2}));
  EXPECT_TRUE(set.directory_uuid_typed && set.directory_null_fields);

  // A port above 65535, a negative MTU, a text port, an oversized silent port, a number or text
  // where a boolean belongs, and an array instead of an object each make the whole config fail.
  for (const char* bad : {R"({"rsd_port": 65536})", R"({"mtu": -1})", R"({"services": {"a": "1"}})",
                          R"({"silent_ports": [70000]})", R"({"enabled": 1})", R"({"directory_null_fields": "yes"})", R"([])"}) {
    const std::string text = std::string(R"({"phones": [{"udid": "A", "device_id": 1, "tunnel": )") + bad + "}]}";
    EXPECT_FALSE(phonesim::parse_config(text)) << bad;
  }
}

}  // namespace
}  // namespace phonewire::services
