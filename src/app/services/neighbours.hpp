#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/services/device_reports.hpp"
#include "app/services/failure_reports.hpp"
#include "core/device/device_list.hpp"
#include "core/pipeline/disk_image_stage.hpp"
#include "core/session/request.hpp"

namespace korvane::app {

class Application;
class KnownDevices;
namespace diagnostics::state {
struct Diagnostics;
}
namespace diagnostics::usage {
class Analytics;
}

// Disk images: where a session gets a disk image when no cached build suits its phone.
using DdiSource = core::pipeline::DdiSource;

// Diagnostics: told about each failure of one session's connection.
using FailureHook = core::session::SessionObserver;

// What the set-up hook and the exit steps call of the subsystems around the application shell.
// The application's implementation is host/standard_neighbours.hpp; tests record the calls.
// None of these operations may fail: each handles its own failures and returns something usable.
class NeighbourServices {
 public:
  virtual ~NeighbourServices() = default;

  // Diagnostics and telemetry.
  virtual std::shared_ptr<diagnostics::state::Diagnostics> diagnostics_load(Application& app) = 0;
  // From here on every panic of the process is recorded as a crash. Needs Diagnostics.
  virtual void install_crash_capture(Application& app) = 0;
  virtual std::shared_ptr<diagnostics::usage::Analytics> load_analytics_ledger(Application& app) = 0;
  // Counts one application session and starts the usage-counter upload task.
  virtual void install_analytics(Application& app) = 0;
  // Checks and rewrites the "running" marker and starts the diagnostics sender task.
  virtual void mark_running(Application& app) = 0;
  // Exit: adds this run's duration to the usage counters; nothing when Analytics is missing.
  virtual void analytics_app_session_end(Application& app) = 0;
  // Exit: saves the daily counts and deletes the "running" marker; nothing without Diagnostics.
  virtual void mark_clean_exit(Application& app) = 0;

  // Session and device commands.
  virtual std::shared_ptr<KnownDevices> load_known_devices(Application& app) = 0;
  // Where device listings and trust requests report to diagnostics; by default nothing is
  // recorded.
  virtual std::shared_ptr<DeviceReports> device_reports(Application& app) {
    (void)app;
    return std::make_shared<DeviceReports>();
  }

  // What the session and device commands hand to diagnostics: failure reports, each phone's
  // connection hook and the usage counters. Each only records; none tells the caller anything.
  virtual void report_device_failure(Application& app, const DeviceFailureReport& report) = 0;
  virtual void report_command_failure(Application& app, const CommandFailureReport& report) = 0;
  virtual void report_connect_failure(Application& app, const ConnectFailureReport& report) = 0;
  // A new session's failure hook for the phone (told of every connection attempt); may be null.
  virtual std::shared_ptr<FailureHook> connect_hook(Application& app, std::string_view udid) = 0;
  // Adds `amount` to a usage metric of today ("location_changes", "reconnects", ...).
  virtual void analytics_count(Application& app, std::string_view metric, std::uint64_t amount) = 0;
  // One device session that stayed connected for `seconds`.
  virtual void analytics_record_duration(Application& app, std::uint64_t seconds) = 0;

  // Device listing with the device service: the phones on the multiplexer with their details and
  // availability, or the listing's error. Never fails.
  virtual asio::awaitable<core::device::DeviceList> list_devices_with_service(Application& app) = 0;

  // Disk images: the cached builds, newest first (empty when the cache cannot be read), and
  // the download source.
  virtual std::vector<std::filesystem::path> cached_ddi_builds(Application& app) = 0;
  virtual std::shared_ptr<DdiSource> make_ddi_download(Application& app) = 0;

  // Map data: the packs folder (not created here), or none when the local data folder is
  // unknown; and the world overview task, started without waiting.
  virtual std::optional<std::filesystem::path> packs_dir(Application& app) = 0;
  virtual void start_overview_updater(Application& app) = 0;

  // Updates: the update loop, started without waiting; and, at exit, installing a staged
  // update (true when one was installed).
  virtual void start_update_loop(Application& app) = 0;
  virtual bool install_staged_update(Application& app) = 0;
};

}  // namespace korvane::app
