/*
 * Builds a running application host for route-command tests around a private packs folder, a
 * virtual clock, recorded events and a Graphs instance, and offers calls into it. Construction
 * prepares the folder and registers the graphs before the host starts. Each test then installs
 * packs, calls commands or runs coroutines, and destruction deletes the folder.
 */
#pragma once

// A running application for the route commands: a packs folder of its own, recorded events, a
// virtual clock for the download state's timing rules, and helpers to install road packs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/graphs/graphs.hpp"
#include "app/host/app_host.hpp"
#include "app/host/recording_event_sink.hpp"
#include "core/roads_fixture.hpp"
#include "fakes.hpp"
#include "support/scoped_env.hpp"

namespace korvane::app::testing {

using korvane::testing::ScopedEnv;

inline std::filesystem::path fixture_pack(const std::string& slug) {
  return core::roads::test::fixture_pack_path(slug);
}

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives an empty string rather than an error.
  return {std::istreambuf_iterator<char>(in), {}};
}

class RoutingHarness {
 public:
  explicit RoutingHarness(graphs::DownloadLimits limits = {})
      : packs_(std::filesystem::temp_directory_path() /
               ("korvane-routing-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        clock_(std::make_shared<base::VirtualClock>()),
        events_(std::make_shared<RecordingEventSink>()),
        no_road_pack_("KORVANE_ROAD_PACK", std::nullopt),
        host_(neighbours_, AppHost::Options{2, 4, events_}),
        graphs_(std::make_shared<graphs::Graphs>(clock_, limits)) {
    std::filesystem::remove_all(packs_);
    std::filesystem::create_directories(packs_);
    // The folder and the graphs are handed over before start(), so the started host sees both.
    neighbours_.packs_folder = packs_;
    host_.app()->shared().manage(graphs_);
    host_.start();
  }
  ~RoutingHarness() { std::filesystem::remove_all(packs_); }

  const std::filesystem::path& packs() const { return packs_; }
  base::VirtualClock& clock() { return *clock_; }
  graphs::Graphs& graphs() { return *graphs_; }
  AppHost& host() { return host_; }
  Application& app() { return *host_.app(); }
  std::vector<RecordingEventSink::Event> events() const { return events_->events(); }

  // Copies a fixture pack into the packs folder under `file_name`.
  std::filesystem::path install(const std::string& slug, const std::string& file_name) {
    const auto target = packs_ / file_name;
    // overwrite_existing lets a test install the same file name again.
    std::filesystem::copy_file(fixture_pack(slug), target, std::filesystem::copy_options::overwrite_existing);
    return target;
  }

  Answer call(std::string_view name, const nlohmann::json& arguments) const {
    // Each call waits up to 60 seconds for its answer.
    return host_.call(name, arguments, std::chrono::seconds(60));
  }

  // Runs one coroutine on the application's runtime and waits for its result.
  template <typename T>
  T run(std::function<asio::awaitable<T>()> work) {
    std::promise<T> done;
    host_.app()->runtime().spawn(
        [&work, &done]() -> asio::awaitable<void> { done.set_value(co_await work()); }, "test");
    return done.get_future().get();
  }

 private:
  std::filesystem::path packs_;
  std::shared_ptr<base::VirtualClock> clock_;
  std::shared_ptr<RecordingEventSink> events_;
  ScopedEnv no_road_pack_;
  RecordingNeighbours neighbours_;
  AppHost host_;
  std::shared_ptr<graphs::Graphs> graphs_;
};

// A waypoint list as the page sends it.
inline nlohmann::json waypoints(std::initializer_list<std::pair<double, double>> points) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [latitude, longitude] : points) list.push_back({{"latitude", latitude}, {"longitude", longitude}});
  return list;
}

}  // namespace korvane::app::testing
