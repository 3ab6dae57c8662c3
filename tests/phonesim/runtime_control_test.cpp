// Run-time control of the simulated phone: unplugging and replugging it under live connections,
// the Developer Mode switch, and the hub's recorded locations read by UDID.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "phonesim/core_device_proxy.hpp"
#include "phonewire/services/amfi.hpp"
#include "phonewire/services/core_device_proxy.hpp"
#include "phonewire/services/dvt/location_simulation.hpp"
#include "phonewire/services/dvt/remote_server.hpp"
#include "phonewire/services/heartbeat.hpp"
#include "phonewire/services/lockdown.hpp"
#include "sim_rig.hpp"

namespace phonesim::testing {
namespace {

namespace services = phonewire::services;
namespace dvt = phonewire::services::dvt;
using phonewire::PhonewireError;
using phonewire::PhonewireResult;

// A location-simulation channel on the phone's hub, through an open tunnel.
struct HubLink {
  // Optional so a test can reset it, closing the hub conversation while the tunnel stays open.
  std::optional<dvt::RemoteServer> server;
  dvt::DtxChannel channel;
};

// Finds the hub's port in the tunnel's service directory with at, which throws if the hub is not
// listed, then connects over the tunnel's own TCP stack.
asio::awaitable<PhonewireResult<HubLink>> open_hub(services::DeviceTunnel& tunnel) {
  const auto port = tunnel.services.services.at(std::string(dvt::kServiceName)).port;
  auto stream = co_await phonewire::tcp::connect_tunnel_tcp(tunnel.stack, port);
  // A connect failure is wrapped as a socket error; the later failures pass their own error
  // through.
  if (!stream) co_return std::unexpected(PhonewireError::socket(stream.error()));
  dvt::RemoteServerOptions options;  // by name, as g++ 12 mishandles a defaulted coroutine argument
  auto server = co_await dvt::open_remote_server(std::move(*stream), std::move(options));
  if (!server) co_return std::unexpected(server.error());
  // The server is moved into the link before make_channel, so the channel is made on the server
  // object the caller keeps.
  HubLink link{std::move(*server), {}};
  auto channel = co_await dvt::make_channel(*link.server, dvt::kLocationSimulationService);
  if (!channel) co_return std::unexpected(channel.error());
  link.channel = *channel;
  co_return link;
}

// Drops the stage of a TunnelOpenError and keeps its inner error, so callers get a plain
// PhonewireResult.
asio::awaitable<PhonewireResult<services::DeviceTunnel>> open_tunnel(const phonewire::DeviceProvider& provider) {
  auto opened = co_await open_tunnel_once(provider);
  if (!opened) co_return std::unexpected(opened.error().error);
  co_return std::move(*opened);
}

TEST(PhonesimUnplug, EndsLiveConnectionsRefusesConnectsAndReplugs) {
  SimRig rig;
  const auto provider = rig.provider();
  const std::string udid = rig.phone().udid;

  // Live before the unplug: a heartbeat resting between Marcos, a Developer Mode connection,
  // and the tunnel with a location channel on the hub.
  auto heartbeat = rig.run(services::connect_heartbeat(provider));
  ASSERT_TRUE(heartbeat && *heartbeat);
  // One Marco is read and answered, so the heartbeat rests waiting for the next when the phone is
  // unplugged.
  ASSERT_TRUE(*rig.run(phonewire::read_plist(**heartbeat)));
  ASSERT_TRUE(*rig.run(phonewire::send_plist(**heartbeat, plist::Value(plist::Dictionary{{"Command", "Polo"}}))));
  auto amfi = rig.run(services::connect_amfi(provider));
  ASSERT_TRUE(amfi && *amfi);
  auto tunnel = rig.run(open_tunnel(provider));
  ASSERT_TRUE(tunnel && *tunnel) << (*tunnel).error().debug();
  auto hub = rig.run(open_hub(**tunnel));
  ASSERT_TRUE(hub && *hub) << (*hub).error().debug();
  ASSERT_TRUE(*rig.run(dvt::simulate_location((*hub)->channel, 1.5, 2.5)));

  // Unplugging an unknown UDID returns false.
  EXPECT_FALSE(rig.simulator->unplug("NO-SUCH-PHONE"));
  ASSERT_TRUE(rig.simulator->unplug(udid));

  // Every one of them fails at once rather than waiting.
  const auto beat = rig.run(phonewire::read_plist(**heartbeat), 3s);
  ASSERT_TRUE(beat);
  EXPECT_FALSE(*beat);
  const auto status = rig.run(ask(**amfi, plist::Dictionary{{"action", 3}}), 3s);
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status);
  // This fix fails, so it is not among the recorded locations counted below.
  const auto moved = rig.run(dvt::simulate_location((*hub)->channel, 3.5, 4.5), 3s);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved);
  // The tunnel's TCP stack stops as well.
  EXPECT_FALSE((*tunnel)->stack.running());

  // Gone from the list; Connect answers "bad device".
  const auto listed = rig.list();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // Connecting to the lockdown port is refused with a usbmuxd error whose nested kind is
  // BadDevice.
  const auto refused = rig.run(provider.connect(services::kLockdownPort));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  ASSERT_EQ(refused->error().kind(), PhonewireError::Kind::Usbmuxd);
  EXPECT_EQ(refused->error().nested<phonewire::UsbmuxdError>()->kind, phonewire::UsbmuxdError::Kind::BadDevice);

  // The hub server and then the tunnel are released, and the rig settles, before the replug.
  hub->value().server.reset();
  tunnel.reset();
  rig.settle();

  // Back again: listed, a new tunnel on the same addresses, and a new hub conversation whose
  // fix joins the one recorded before.
  EXPECT_FALSE(rig.simulator->replug("NO-SUCH-PHONE"));
  // Replug restores the same UDID, so the provider made before the unplug reaches the phone again.
  ASSERT_TRUE(rig.simulator->replug(udid));
  ASSERT_EQ(rig.list()->size(), 1u);
  auto again = rig.run(open_tunnel(provider));
  ASSERT_TRUE(again && *again) << (*again).error().debug();
  auto hub_again = rig.run(open_hub(**again));
  ASSERT_TRUE(hub_again && *hub_again) << (*hub_again).error().debug();
  ASSERT_TRUE(*rig.run(dvt::simulate_location((*hub_again)->channel, 5.5, 6.5)));
  const auto fixes = rig.simulator->recorded_locations(udid);
  // Recorded fixes survive the unplug: the 1.5 fix from before and the 5.5 fix after, in time
  // order; the failed 3.5 fix is absent.
  ASSERT_EQ(fixes.size(), 2u);
  EXPECT_EQ(fixes[0].latitude, 1.5);
  EXPECT_EQ(fixes[1].latitude, 5.5);
  EXPECT_LE(fixes[0].at, fixes[1].at);
  // An unknown UDID has no recorded fixes.
  EXPECT_TRUE(rig.simulator->recorded_locations("NO-SUCH-PHONE").empty());
}

TEST(PhonesimUnplug, StopAfterUnplugWithAPendingConnection) {
  SimRig rig;
  auto amfi = rig.run(services::connect_amfi(rig.provider()));
  ASSERT_TRUE(amfi && *amfi);
  ASSERT_TRUE(rig.simulator->unplug(rig.phone().udid));
  // Stop comes after the unplug while a Developer Mode connection is still open; the request on it
  // must still fail within 3 s rather than hang.
  rig.simulator->stop();
  const auto status = rig.run(ask(**amfi, plist::Dictionary{{"action", 3}}), 3s);
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status);
}

TEST(PhonesimDeveloperMode, SwitchedAtRunTimeAndRevealsCounted) {
  // The phone starts with Developer Mode off through its configured values.
  SimRig rig([](PhoneConfig& phone) { phone.values.insert("DeveloperModeStatus", false); });
  const std::string udid = rig.phone().udid;
  std::mutex observed_mutex;
  std::vector<std::string> observed;
  // The observer appends under a mutex, and the test reads the vector under the same lock.
  rig.simulator->set_reveal_observer([&](const std::string& phone) {
    const std::lock_guard lock(observed_mutex);
    observed.push_back(phone);
  });
  auto amfi = rig.run(services::connect_amfi(rig.provider()));
  ASSERT_TRUE(amfi && *amfi);
  // Sends action 3 and reads the status boolean from the answer.
  const auto status = [&] {
    auto answer = rig.run(ask(**amfi, plist::Dictionary{{"action", 3}}));
    EXPECT_TRUE(answer && *answer);
    return *(*answer)->find("status")->as_boolean();
  };
  EXPECT_FALSE(status());  // the configured value

  for (int i = 0; i < 2; ++i) {
    // Each action 0 request must answer with a success key and counts as one reveal, giving 2
    // after the loop.
    const auto revealed = rig.run(ask(**amfi, plist::Dictionary{{"action", 0}}));
    ASSERT_TRUE(revealed && *revealed);
    EXPECT_TRUE((*revealed)->contains("success"));
  }
  EXPECT_EQ(rig.simulator->developer_mode_reveals(udid), 2u);

  // set_developer_mode changes the answer to the next status request on the same connection.
  ASSERT_TRUE(rig.simulator->set_developer_mode(udid, true));
  EXPECT_TRUE(status());
  ASSERT_TRUE(rig.simulator->set_developer_mode(udid, false));
  EXPECT_FALSE(status());
  EXPECT_EQ(rig.simulator->developer_mode_reveals(udid), 2u);  // status requests are not reveals
  {
    const std::lock_guard lock(observed_mutex);
    EXPECT_EQ(observed, (std::vector<std::string>{udid, udid}));
  }
  // The observer is cleared before the captured vector and mutex go out of scope.
  rig.simulator->set_reveal_observer(nullptr);

  // An unknown UDID is refused and has zero reveals.
  EXPECT_FALSE(rig.simulator->set_developer_mode("NO-SUCH-PHONE", true));
  EXPECT_EQ(rig.simulator->developer_mode_reveals("NO-SUCH-PHONE"), 0u);
}

TEST(PhonesimHub, FaultsAndLocationsArePerPhone) {
  SimRig rig({}, 2);
  const std::string faulty = rig.phone(0).udid;
  const std::string healthy = rig.phone(1).udid;
  instruments::HubFaults faults;
  faults.error_replies = true;
  // Only phone 0 gets error replies; setting faults on an unknown UDID returns false.
  ASSERT_TRUE(rig.simulator->set_hub_faults(faulty, faults));
  EXPECT_FALSE(rig.simulator->set_hub_faults("NO-SUCH-PHONE", faults));

  for (std::size_t i = 0; i < 2; ++i) {
    auto tunnel = rig.run(open_tunnel(rig.provider(i)));
    ASSERT_TRUE(tunnel && *tunnel) << (*tunnel).error().debug();
    auto hub = rig.run(open_hub(**tunnel));
    ASSERT_TRUE(hub && *hub) << (*hub).error().debug();
    // Phone 0 sends latitude 10 and phone 1 latitude 11, so each record can be traced to its
    // phone.
    const auto moved = rig.run(dvt::simulate_location((*hub)->channel, 10.0 + static_cast<double>(i), 20.0));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->has_value(), i == 1) << i;
  }
  // The faulty phone records the request it refused; each phone has only its own.
  ASSERT_EQ(rig.simulator->recorded_locations(faulty).size(), 1u);
  EXPECT_EQ(rig.simulator->recorded_locations(faulty)[0].latitude, 10.0);
  ASSERT_EQ(rig.simulator->recorded_locations(healthy).size(), 1u);
  EXPECT_EQ(rig.simulator->recorded_locations(healthy)[0].latitude, 11.0);
}

TEST(PhonesimHub, ConnectionClosedByThePhoneDoesNotBlockTheNextTunnel) {
  SimRig rig;
  instruments::HubFaults faults;
  // The hub closes the connection after one request, so the round 0 fix fails; the faults are
  // cleared before round 1, whose fix on a new tunnel must succeed.
  faults.close_after_requests = 1;
  ASSERT_TRUE(rig.simulator->set_hub_faults(rig.phone().udid, faults));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto tunnel = rig.run(open_tunnel(rig.provider()));
    ASSERT_TRUE(tunnel && *tunnel) << (*tunnel).error().debug();
    auto hub = rig.run(open_hub(**tunnel));
    ASSERT_TRUE(hub && *hub) << (*hub).error().debug();
    const auto moved = rig.run(dvt::simulate_location((*hub)->channel, 1, 2));
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->has_value(), round == 1);
    // An empty HubFaults clears the faults for the following round.
    ASSERT_TRUE(rig.simulator->set_hub_faults(rig.phone().udid, {}));
    // The computer closes its end after the phone did, and only then the tunnel: the phone's
    // end of that connection waits out its close on the tunnel address the next tunnel reuses.
    hub.reset();
    rig.settle();
    tunnel.reset();
    rig.settle();
  }
}

TEST(PhonesimHub, WatchersSeeEveryLocationAsOneJsonLine) {
  SimRig rig;
  const std::string udid = rig.phone(0).udid;
  std::mutex mutex;
  std::vector<std::string> lines;
  // The observer turns each location into one JSON line under the mutex.
  rig.simulator->core_device_proxy()->set_location_observer(
      [&](const std::string& phone, const instruments::RecordedLocation& location) {
        std::lock_guard lock(mutex);
        lines.push_back(instruments::location_json(phone, location));
      });

  auto tunnel = rig.run(open_tunnel(rig.provider(0)));
  ASSERT_TRUE(tunnel && *tunnel) << (*tunnel).error().debug();
  auto hub = rig.run(open_hub(**tunnel));
  ASSERT_TRUE(hub && *hub) << (*hub).error().debug();
  ASSERT_TRUE(rig.run(dvt::simulate_location((*hub)->channel, 48.8584, 2.2945)));
  // clear_location is reported as a location whose latitude and longitude are null.
  ASSERT_TRUE(rig.run(dvt::clear_location((*hub)->channel)));

  // The lock is held while comparing, so a late observer call cannot change lines meanwhile.
  std::lock_guard lock(mutex);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"udid":")" + udid + R"(","latitude":48.8584,"longitude":2.2945})",
                       R"({"udid":")" + udid + R"(","latitude":null,"longitude":null})",
                   }));
}

}  // namespace
}  // namespace phonesim::testing
