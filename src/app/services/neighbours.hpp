#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.hpp"
#include "app/services/shared_objects.hpp"

namespace korvane::app {

class Application;

// One failed command, as the diagnostics report it: the phone (if any), the phase ("command",
// "connect", "import"), the step (if any), the command's name and the error it rejects with.
struct CommandFailureReport {
  std::optional<std::string> udid;
  std::string_view phase;
  std::optional<std::string_view> step;
  std::string_view command;
  AppError error;
};

// What the set-up hook and the exit steps call of the subsystems around the application shell.
// Each subsystem's issue fills in its own operations in the real implementation; the
// placeholder (placeholder_neighbours.hpp) stands in until then, and tests record the calls.
// None of these operations may fail: each handles its own failures and returns something usable.
class NeighbourServices {
 public:
  virtual ~NeighbourServices() = default;

  // Diagnostics and telemetry.
  virtual std::shared_ptr<Diagnostics> diagnostics_load(Application& app) = 0;
  // From here on every panic of the process is recorded as a crash. Needs Diagnostics.
  virtual void install_crash_capture(Application& app) = 0;
  virtual std::shared_ptr<Analytics> load_analytics_ledger(Application& app) = 0;
  // Counts one application session and starts the usage-counter upload task.
  virtual void install_analytics(Application& app) = 0;
  // Checks and rewrites the "running" marker and starts the diagnostics sender task.
  virtual void mark_running(Application& app) = 0;
  // Exit: adds this run's duration to the usage counters; nothing when Analytics is missing.
  virtual void analytics_app_session_end(Application& app) = 0;
  // Exit: saves the daily counts and deletes the "running" marker; nothing without Diagnostics.
  virtual void mark_clean_exit(Application& app) = 0;

  // Files a report about a failed command before the command rejects.
  virtual void report_command_failure(Application& app, const CommandFailureReport& report) = 0;

  // Session and device commands.
  virtual std::shared_ptr<KnownDevices> load_known_devices(Application& app) = 0;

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
