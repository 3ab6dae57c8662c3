#pragma once

// Simulated phones on their own thread, and the computer's side on an io_context of the test's
// thread that lives as long as the rig, so tasks the code under test spawns keep running.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "phonesim/simulator.hpp"
#include "support/async_test.hpp"

namespace korvane::testing {

using namespace std::chrono_literals;

class PhonesRig {
 public:
  explicit PhonesRig(std::vector<phonesim::PhoneConfig> phones) {
    phonesim::SimConfig config;
    config.phones = std::move(phones);
    auto created = phonesim::Simulator::create(std::move(config));
    if (!created) throw std::runtime_error(created.error());
    simulator = std::move(*created);
    auto started = simulator->start(phonesim::ListenTcp{});
    if (!started) throw std::runtime_error(started.error());
    address = *started;
  }
  ~PhonesRig() {
    run_for(50ms);
    simulator->stop();
  }

  // Runs `operation` to its end, at most `cap`; none when it did not end in time.
  template <typename T>
  std::optional<T> run(asio::awaitable<T> operation, std::chrono::milliseconds cap = 20s) {
    return korvane::testing::run_capped(io, std::move(operation), cap);
  }

  // Lets tasks spawned on `io` run, until `done` holds or `cap` has passed; returns `done()`.
  template <typename Done>
  bool run_until(Done done, std::chrono::milliseconds cap = 20s) {
    const auto until = std::chrono::steady_clock::now() + cap;
    while (!done() && std::chrono::steady_clock::now() < until) run_for(5ms);
    return done();
  }

  void run_for(std::chrono::milliseconds duration) {
    io.restart();
    io.run_for(duration);
  }

  std::unique_ptr<phonesim::Simulator> simulator;
  phonewire::usbmuxd::UsbmuxdAddress address;
  asio::io_context io;
};

// A phone with its own device id: tunnel addresses derive from it, so ids stay unique per process.
inline phonesim::PhoneConfig phone(const std::string& name) {
  static std::uint32_t next_id = 0x6100;
  const auto id = next_id++;
  return phonesim::default_phone("00008120-" + name, id);
}

}  // namespace korvane::testing
