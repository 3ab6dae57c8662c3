/*
 * Sets up the application's shared objects and startup services and handles the exit event.
 * register_shared_objects must run before setup, because complete_session_settings panics when
 * AppState is not yet managed. On exit, open sessions are shut down on the runtime while the
 * calling thread waits a bounded time. Then the analytics session ends, the clean exit is marked
 * and any staged update is installed.
 */
#include "app/setup/setup.hpp"

#include <filesystem>
#include <future>
#include <system_error>

#include "app/devices/device_lister.hpp"
#include "app/map/packs_folder.hpp"
#include "app/services/neighbours.hpp"
#include "app/setup/shared_objects.hpp"
#include "app/state/app_state.hpp"
#include "app/state/session_shutdown.hpp"
#include "app/updates/service_updater.hpp"
#include "base/log/log.hpp"
#include "base/panic.hpp"
#include "platform/position/position_source.hpp"

namespace korvane::app {
namespace {

constexpr const char* log_target = "korvane_app";

// Fills the disk-image part of the stored session settings, keeping everything else.
void complete_session_settings(Application& app) {
  const auto state = app.shared().get<AppState>();
  if (!state) base::panic("state() called before manage() for AppState");
  auto folders = app.services().cached_ddi_builds(app);
  auto source = app.services().make_ddi_download(app);
  // Only the two disk-image fields are replaced inside update_config; the other stored settings
  // are left as they are.
  state->update_config([&](SessionConfig& config) {
    config.image_folders = std::move(folders);
    config.image_source = std::move(source);
  });
}

// Takes every open session out of the state and shuts them down, waiting at most `wait`.
void shut_down_sessions(Application& app, std::chrono::milliseconds wait) {
  const auto state = app.shared().get<AppState>();
  if (!state) return;
  auto sessions = state->take_sessions();
  if (sessions.empty()) return;
  const auto count = sessions.size();
  // The promise lets this thread block on a task that runs on the runtime. It is shared so the
  // task keeps it alive if this function returns first.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  app.runtime().spawn(
      [sessions = std::move(sessions), done]() mutable -> asio::awaitable<void> {
        co_await shutdown_sessions(std::move(sessions));
        done->set_value();
      },
      "exit session shutdown");
  // On timeout the shutdown task keeps running, a warning with the session count and the wait is
  // logged, and exit continues.
  if (finished.wait_for(wait) != std::future_status::ready) {
    KLOG(warn, log_target, "sessions did not shut down in time", {"sessions", count},
         {"waited_ms", static_cast<std::int64_t>(wait.count())});
  }
}

}  // namespace

void register_shared_objects(Application& app) {
  auto& shared = app.shared();
  // Objects are managed by type, and later get<T>() lookups such as those for AppState only
  // succeed after this has run.
  shared.manage(make_app_state());
  shared.manage(std::make_shared<UpdateState>());
  shared.manage<Updater>(std::make_shared<updates::ServiceUpdater>(updates::configured_updater_settings()));
  shared.manage(std::make_shared<Archives>());
  shared.manage(std::make_shared<Readers>());
  shared.manage(std::make_shared<Graphs>());
  shared.manage(platform::make_geoclue_position_source());
  shared.manage(devices::make_device_lister(app));
}

void setup(Application& app) {
  auto& services = app.services();
  app.shared().manage(services.diagnostics_load(app));
  services.install_crash_capture(app);
  app.shared().manage(services.load_analytics_ledger(app));
  services.install_analytics(app);
  // KnownDevices is managed here; session forwarders panic if it is missing when they start.
  app.shared().manage(services.load_known_devices(app));
  services.mark_running(app);
  // This runs after the shared objects exist, because it panics without AppState.
  complete_session_settings(app);
  map::create_packs_dir(app.services().packs_dir(app));
  services.start_update_loop(app);
  services.start_overview_updater(app);
}

void on_run_event(Application& app, RunEvent event, const ExitOptions& options) {
  // Every other run event is ignored.
  if (event != RunEvent::exit) return;
  // Sessions are shut down first, before the analytics session end, the clean-exit mark and the
  // update install run.
  shut_down_sessions(app, options.session_shutdown_wait);
  auto& services = app.services();
  services.analytics_app_session_end(app);
  services.mark_clean_exit(app);
  services.install_staged_update(app);
}

}  // namespace korvane::app
