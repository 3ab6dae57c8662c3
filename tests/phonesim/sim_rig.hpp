#pragma once

// Simulated phones on their own thread, and the computer's side on an io_context of the test's
// thread that lives as long as the rig, so connections can outlive single operations.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "phonesim/simulator.hpp"
#include "phonewire/connection.hpp"
#include "phonewire/services/core_device_proxy.hpp"
#include "phonewire/usbmuxd/client.hpp"
#include "phonewire/usbmuxd/provider.hpp"
#include "support/async_test.hpp"

namespace phonesim::testing {

using namespace std::chrono_literals;

class SimRig {
 public:
  using Listing = phonewire::PhonewireResult<std::vector<phonewire::usbmuxd::UsbmuxdDevice>>;

  // `count` phones with device ids of their own across rigs, so their tunnel addresses differ.
  explicit SimRig(const std::function<void(PhoneConfig&)>& adjust = {}, std::size_t count = 1) {
    static std::uint32_t next_id = 0x5100;
    SimConfig config;
    for (std::size_t i = 0; i < count; ++i, ++next_id) {
      config.phones.push_back(default_phone("00008030-RIGPHONE" + std::to_string(next_id), next_id));
      if (adjust) adjust(config.phones.back());
    }
    auto created = Simulator::create(std::move(config));
    EXPECT_TRUE(created) << created.error();
    simulator = std::move(*created);
    auto started = simulator->start(ListenTcp{});
    EXPECT_TRUE(started) << started.error();
    address = *started;
  }
  ~SimRig() {
    settle();
    simulator->stop();
  }

  const PhoneConfig& phone(std::size_t index = 0) const { return simulator->config().phones.at(index); }
  phonewire::usbmuxd::UsbmuxdProvider provider(std::size_t index = 0) const {
    return {address, phone(index).device_id, phone(index).udid, phone(index).device_id, "Korvane"};
  }

  // Runs `operation` to its end, at most `cap`; none when it did not end in time.
  template <typename T>
  std::optional<T> run(asio::awaitable<T> operation, std::chrono::milliseconds cap = 10s) {
    return korvane::testing::run_capped(io, std::move(operation), cap);
  }

  // Lets dropped connections and stacks finish their tasks.
  void settle() {
    io.restart();
    io.run_for(100ms);
  }

  Listing list() {
    return *run([](phonewire::usbmuxd::UsbmuxdAddress where) -> asio::awaitable<Listing> {
      auto connection = co_await phonewire::usbmuxd::connect_usbmuxd(where, 0);
      if (!connection) co_return std::unexpected(connection.error());
      co_return co_await phonewire::usbmuxd::usbmuxd_list_devices(*connection);
    }(address));
  }

  std::unique_ptr<Simulator> simulator;
  phonewire::usbmuxd::UsbmuxdAddress address;
  asio::io_context io;
};

// One message from the phone, or none when nothing came within `wait`.
inline asio::awaitable<std::optional<phonewire::PhonewireResult<plist::Dictionary>>> read_within(
    phonewire::DeviceConnection& connection, std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto outcome = co_await (phonewire::read_plist(connection) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

// One tunnel attempt. The options are passed by name: g++ 12 destroys a coroutine's defaulted
// argument twice.
inline asio::awaitable<phonewire::services::TunnelOpenResult> open_tunnel_once(const phonewire::DeviceProvider& provider) {
  phonewire::services::TunnelOpenOptions options;
  co_return co_await phonewire::services::open_tunnel_attempt(provider, std::move(options));
}

// One request and its answer.
inline asio::awaitable<phonewire::PhonewireResult<plist::Dictionary>> ask(phonewire::DeviceConnection& connection,
                                                                          plist::Dictionary request) {
  if (auto sent = co_await phonewire::send_plist(connection, plist::Value(std::move(request))); !sent) {
    co_return std::unexpected(sent.error());
  }
  co_return co_await phonewire::read_plist(connection);
}

}  // namespace phonesim::testing
