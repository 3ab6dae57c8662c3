/*
 * Connects each NeighbourServices hook to the application's own subsystems: diagnostics, crash
 * capture, analytics, device listing, the DDI cache, the map and updates. Most hooks only forward
 * their arguments. Several need Diagnostics to be registered in the shared objects first. Crash
 * capture and mark_running panic without it, while mark_clean_exit quietly does nothing. The
 * analytics hooks skip their work when Analytics is not registered. Files live under the
 * platform's local data folder.
 */
#include "app/host/standard_neighbours.hpp"

#include "app/application.hpp"
#include "app/ddi/ddi_cache.hpp"
#include "app/ddi/ddi_download.hpp"
#include "app/diagnostics/crash/crash_capture.hpp"
#include "app/diagnostics/crash/run_marker.hpp"
#include "app/devices/device_lister.hpp"
#include "app/devices/known_devices.hpp"
#include "app/devices/multiplexer.hpp"
#include "app/diagnostics/failures/connect_observer.hpp"
#include "app/diagnostics/failures/device_reports.hpp"
#include "app/diagnostics/failures/entry_points.hpp"
#include "app/diagnostics/state/diagnostics.hpp"
#include "app/diagnostics/ledger/counts_ledger.hpp"
#include "app/diagnostics/sending/start_sender.hpp"
#include "app/diagnostics/state/process_values.hpp"
#include "app/diagnostics/usage/upload.hpp"
#include "app/map/overview_updater.hpp"
#include "app/map/packs_folder.hpp"
#include "app/updates/update_check.hpp"
#include "base/panic.hpp"
#include "platform/folders.hpp"

namespace korvane::app {

// Only loads the state; the caller registers it, and the hooks below read it back from the shared
// objects.
std::shared_ptr<Diagnostics> StandardNeighbours::diagnostics_load(Application& app) {
  return diagnostics::state::diagnostics_load(app);
}
namespace {

// The loaded diagnostics state; set-up registers it before anything below runs.
std::shared_ptr<Diagnostics> registered_diagnostics(Application& app) {
  // Panics instead of returning null, so install_crash_capture and mark_running can use the state
  // without checking.
  auto diagnostics = app.shared().get<Diagnostics>();
  if (!diagnostics) base::panic("state() called before manage() for Diagnostics");
  return diagnostics;
}

}  // namespace

void StandardNeighbours::install_crash_capture(Application& app) {
  const auto diagnostics = registered_diagnostics(app);
  // The lambdas ask the process-wide diagnostics settings and the current surface each time they
  // run; they capture no values now.
  const diagnostics::crash::CrashSources sources{
      .enabled = [] { return diagnostics::state::diagnostics_enabled(); },
      .surface = [] { return diagnostics::state::surface_text(diagnostics::state::current_surface()); },
  };
  // The folder and the redaction come from the registered state, not from the lambdas above.
  diagnostics::crash::install_crash_capture(app, diagnostics->folder, diagnostics->redact, sources);
}
std::shared_ptr<Analytics> StandardNeighbours::load_analytics_ledger(Application& app) {
  return diagnostics::usage::load_analytics_ledger(diagnostics::usage::analytics_file(platform::local_data_dir()),
                                                   app.clock());
}
void StandardNeighbours::install_analytics(Application& app) { diagnostics::usage::install_analytics(app); }
void StandardNeighbours::mark_running(Application& app) {
  const auto diagnostics = registered_diagnostics(app);
  // The enabled flag is read once, here. If mark_running invokes the callback, it bumps the
  // unclean_exits counter in the counts ledger.
  diagnostics::crash::mark_running(diagnostics->folder, diagnostics::state::settings_flags(*diagnostics).enabled,
                                   [&] { diagnostics::ledger::ledger_bump(diagnostics->counts, diagnostics::ledger::Counter::unclean_exits); });
  // Starts only after the run marker step above.
  diagnostics::sending::start_diagnostics_sender(app, diagnostics);
}
void StandardNeighbours::analytics_app_session_end(Application& app) {
  diagnostics::usage::analytics_app_session_end(app);
}
void StandardNeighbours::mark_clean_exit(Application& app) {
  // Looked up without panicking: with no Diagnostics registered, no clean exit is marked and no
  // counts ledger is saved.
  const auto diagnostics = app.shared().get<Diagnostics>();
  if (!diagnostics) return;
  // The callback saves the counts ledger as part of marking the clean exit.
  diagnostics::crash::mark_clean_exit(diagnostics->folder,
                                      [&] { diagnostics::ledger::save_counts_ledger(diagnostics->counts); });
}
std::shared_ptr<KnownDevices> StandardNeighbours::load_known_devices(Application&) {
  // The known-devices file is found under the local data folder.
  return KnownDevices::load(known_devices_path(platform::local_data_dir()));
}
std::shared_ptr<DeviceReports> StandardNeighbours::device_reports(Application& app) {
  // Builds a new reporter on each call.
  return std::make_shared<diagnostics::failures::DiagnosticsDeviceReports>(app);
}
void StandardNeighbours::report_device_failure(Application& app, const DeviceFailureReport& report) {
  diagnostics::failures::report_device_error(app, report.udid, report.phase, report.step, report.command, report.error,
                                             report.record);
}
void StandardNeighbours::report_command_failure(Application& app, const CommandFailureReport& report) {
  diagnostics::failures::report_command_failure(app, report.udid, report.phase, report.step, report.command,
                                                report.error);
}
void StandardNeighbours::report_connect_failure(Application& app, const ConnectFailureReport& report) {
  diagnostics::failures::report_connect_failure(app, report.udid, report.command, report.error);
}
// Copies the udid view into an owned string for the observer.
std::shared_ptr<FailureHook> StandardNeighbours::connect_hook(Application& app, std::string_view udid) {
  return diagnostics::failures::connect_observer(app, std::string(udid));
}
void StandardNeighbours::analytics_count(Application& app, std::string_view metric, std::uint64_t amount) {
  // Both lookups must succeed. With no Analytics registered, or a metric name that metric_named
  // does not know, the count is dropped without any report.
  const auto analytics = app.shared().get<Analytics>();
  const auto known = diagnostics::usage::metric_named(metric);
  if (analytics && known) analytics->count(*known, amount);
}
void StandardNeighbours::analytics_record_duration(Application& app, std::uint64_t seconds) {
  // Every duration passed here is recorded as the device kind.
  if (const auto analytics = app.shared().get<Analytics>())
    analytics->record_duration(diagnostics::usage::DurationKind::device, seconds);
}

asio::awaitable<core::device::DeviceList> StandardNeighbours::list_devices_with_service(Application& app) {
  const auto lister = app.shared().get<devices::DeviceLister>();
  // Same guard as for Diagnostics: listing before the lister is registered panics.
  if (!lister) base::panic("state() called before manage() for DeviceLister");
  co_return co_await lister->list_devices_with_service();
}
std::vector<std::filesystem::path> StandardNeighbours::cached_ddi_builds(Application&) {
  // If no cache folder can be derived, the answer is an empty list rather than an error.
  auto cache = ddi::ddi_cache_dir(platform::local_data_dir());
  return cache ? ddi::cached_ddi_builds(*cache) : std::vector<std::filesystem::path>{};
}
std::shared_ptr<DdiSource> StandardNeighbours::make_ddi_download(Application& app) { return ddi::make_download(app); }
// None when the map module names no packs folder.
std::optional<std::filesystem::path> StandardNeighbours::packs_dir(Application&) { return map::packs_dir(); }
void StandardNeighbours::start_overview_updater(Application& app) { map::start_overview_updater(app); }
void StandardNeighbours::start_update_loop(Application& app) { updates::start_update_loop(app); }
bool StandardNeighbours::install_staged_update(Application& app) { return updates::install_staged_update(app); }

}  // namespace korvane::app
