// Fifty phones in one simulator, each with its own tunnel and hub open at the same time.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include "phonewire/services/dvt/location_simulation.hpp"
#include "phonewire/services/dvt/remote_server.hpp"
#include "sim_rig.hpp"
#include "support/slowdown.hpp"

namespace phonesim::testing {
namespace {

namespace services = phonewire::services;
namespace dvt = phonewire::services::dvt;

// Opens the phone's tunnel and hub and sends one fix; keeps both open in `tunnel` and `server`.
asio::awaitable<bool> fix_through_own_tunnel(phonewire::usbmuxd::UsbmuxdProvider provider, double latitude,
                                             std::optional<services::DeviceTunnel>& tunnel,
                                             std::optional<dvt::RemoteServer>& server) {
  auto opened = co_await open_tunnel_once(provider);
  if (!opened) co_return false;
  tunnel.emplace(std::move(*opened));
  const auto port = tunnel->services.services.at(std::string(dvt::kServiceName)).port;
  auto stream = co_await phonewire::tcp::connect_tunnel_tcp(tunnel->stack, port);
  if (!stream) co_return false;
  // Fifty phones answer from one simulator thread: a slow build may take longer than a phone would.
  dvt::RemoteServerOptions options;
  options.reply_timeout = korvane::testing::patient(dvt::kDefaultReplyTimeout);
  auto remote = co_await dvt::open_remote_server(std::move(*stream), std::move(options));
  if (!remote) co_return false;
  server.emplace(std::move(*remote));
  auto channel = co_await dvt::make_channel(*server, dvt::kLocationSimulationService);
  if (!channel) co_return false;
  co_return (co_await dvt::simulate_location(*channel, latitude, 0.5)).has_value();
}

TEST(PhonesimManyPhones, FiftyTunnelsAtOnce) {
  constexpr std::size_t kPhones = 50;
  SimRig rig({}, kPhones);
  std::vector<std::optional<services::DeviceTunnel>> tunnels(kPhones);
  std::vector<std::optional<dvt::RemoteServer>> servers(kPhones);
  std::size_t finished = 0;
  std::size_t succeeded = 0;
  for (std::size_t i = 0; i < kPhones; ++i) {
    asio::co_spawn(
        rig.io,
        [&, i]() -> asio::awaitable<void> {
          const bool ok = co_await fix_through_own_tunnel(rig.provider(i), static_cast<double>(i), tunnels[i], servers[i]);
          ++finished;
          if (ok) ++succeeded;
        },
        [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        });
  }
  const auto until = std::chrono::steady_clock::now() + korvane::testing::patient(30s);
  while (finished < kPhones && std::chrono::steady_clock::now() < until) {
    rig.io.restart();
    rig.io.run_for(5ms);
  }
  ASSERT_EQ(finished, kPhones);
  EXPECT_EQ(succeeded, kPhones);
  for (std::size_t i = 0; i < kPhones; ++i) {
    const auto fixes = rig.simulator->recorded_locations(rig.phone(i).udid);
    ASSERT_EQ(fixes.size(), 1u) << i;
    EXPECT_EQ(fixes[0].latitude, static_cast<double>(i));
  }
  servers.clear();
  tunnels.clear();
}

}  // namespace
}  // namespace phonesim::testing
