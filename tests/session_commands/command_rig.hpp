#pragma once

// The application driven through its dispatcher, as the page drives it, against simulated
// phones on the multiplexer that USBMUXD_SOCKET_ADDRESS names. Events are recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/host/app_host.hpp"
#include "app/host/recording_event_sink.hpp"
#include "app/host/standard_neighbours.hpp"
#include "phonesim/simulator.hpp"
#include "phonewire/usbmuxd/address.hpp"

namespace korvane::testing {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class CommandRig {
 public:
  // `shape` adjusts each phone's configuration (faults, values) before the simulator starts.
  explicit CommandRig(std::size_t phones, const std::function<void(phonesim::PhoneConfig&)>& shape = {}) {
    // Fresh device ids per rig keep each rig's tunnel addresses apart.
    static std::uint32_t next_id = 0x6100;
    phonesim::SimConfig config;
    // next_id is static, so it keeps counting across rigs in one process. With two phones from
    // 0x6100, the udids end in 24832 and 24833, because std::to_string prints decimal.
    for (std::size_t i = 0; i < phones; ++i, ++next_id) {
      config.phones.push_back(phonesim::default_phone("00008120-CMDPHONE" + std::to_string(next_id), next_id));
      // shape runs after each phone's defaults are filled in, so it can override any of them.
      if (shape) shape(config.phones.back());
    }
    auto created = phonesim::Simulator::create(std::move(config));
    // A creation or start failure throws, which fails the test while the rig is being built.
    if (!created) throw std::runtime_error(created.error());
    simulator_ = std::move(*created);
    auto address = simulator_->start(phonesim::ListenTcp{});
    if (!address) throw std::runtime_error(address.error());
    ::setenv("USBMUXD_SOCKET_ADDRESS", phonewire::usbmuxd::describe(*address).c_str(), 1);
    // next_id has already moved past this rig's phones here, so any two rigs with at least one
    // phone each get different folder names within one process.
    data_dir_ = std::filesystem::temp_directory_path() / ("korvane-commands-" + std::to_string(::getpid()) + "-" +
                                                          std::to_string(next_id));
    ::setenv("XDG_DATA_HOME", data_dir_.c_str(), 1);
    // Both environment variables are set before this point.
    host_.start();
  }

  ~CommandRig() {
    // The host exits before the simulator stops, and the folder goes last; an error while removing
    // it is ignored.
    host_.exit();
    simulator_->stop();
    std::error_code ignored;
    std::filesystem::remove_all(data_dir_, ignored);
  }

  // at() throws for an index past the number of phones.
  const std::string& udid(std::size_t index = 0) const { return simulator_->config().phones.at(index).udid; }
  const app::AppHandle& app() const { return host_.app(); }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  phonesim::Simulator& simulator() { return *simulator_; }

  // Every call waits at most sixty seconds for its answer.
  app::Answer call(std::string_view name, Json arguments = Json::object()) {
    return host_.call(name, std::move(arguments), 60s);
  }

  std::vector<app::RecordingEventSink::Event> events() const { return events_->events(); }

  // The "session://state" payloads for the phone, in order.
  std::vector<Json> envelopes(const std::string& udid) const {
    std::vector<Json> found;
    for (const auto& event : events_->events()) {
      if (event.name != "session://state") continue;
      // Each payload is parsed as JSON, and envelopes for other udids are dropped.
      auto envelope = Json::parse(event.payload);
      if (envelope["udid"] == udid) found.push_back(std::move(envelope));
    }
    return found;
  }

  // Waits until an envelope of the phone satisfies `done`; the envelopes seen by then.
  bool wait_for_envelope(const std::string& udid, const std::function<bool(const Json&)>& done, std::chrono::seconds cap = 30s) {
    // Each pass rescans every envelope recorded so far, not only new ones, then sleeps 10 ms;
    // returns false once cap has elapsed.
    const auto until = std::chrono::steady_clock::now() + cap;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& envelope : envelopes(udid)) {
        if (done(envelope)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::size_t recorded(std::size_t index = 0) const { return simulator_->recorded_locations(udid(index)).size(); }
  bool wait_for_recorded(std::size_t index, std::size_t count, std::chrono::seconds cap = 20s) const {
    const auto until = std::chrono::steady_clock::now() + cap;
    // The count is checked before the deadline, so a count that is already reached returns true
    // even with a zero cap.
    while (recorded(index) < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  std::unique_ptr<phonesim::Simulator> simulator_;
  std::filesystem::path data_dir_;
  // Members are initialised in declaration order, so events_ and neighbours_ exist before host_,
  // which takes both.
  std::shared_ptr<app::RecordingEventSink> events_ = std::make_shared<app::RecordingEventSink>();
  app::StandardNeighbours neighbours_;
  app::AppHost host_{neighbours_, {.workers = 4, .blocking_threads = 1, .events = events_}};
};

// A null state means the session is gone, so "detached" is returned instead of a link name.
inline std::string link_of(const Json& envelope) {
  if (envelope["state"].is_null()) return "detached";
  return envelope["state"]["link"]["link"].get<std::string>();
}
inline std::string source_of(const Json& envelope) {
  if (envelope["state"].is_null()) return "-";
  return envelope["state"]["live"]["source"].get<std::string>();
}

}  // namespace korvane::testing
