/*
 * Implements NeighbourServices by forwarding each call to the subsystem that owns it. These cover
 * diagnostics loading and failure reports, known devices, the device lister, the disk-image cache
 * and download, map packs with the overview updater, and updates. Crash capture, analytics, the
 * running marker and clean exit have empty bodies, so those calls record nothing.
 * load_analytics_ledger returns a fresh default Analytics. Paths for known devices and the
 * disk-image cache are derived from platform::local_data_dir.
 */
#include "app/services/placeholder_neighbours.hpp"

#include "app/application.hpp"
#include "app/ddi/ddi_cache.hpp"
#include "app/ddi/ddi_download.hpp"
#include "app/devices/device_lister.hpp"
#include "app/devices/known_devices.hpp"
#include "app/devices/multiplexer.hpp"
#include "app/diagnostics/failures/connect_observer.hpp"
#include "app/diagnostics/failures/device_reports.hpp"
#include "app/diagnostics/failures/entry_points.hpp"
#include "app/diagnostics/state/diagnostics.hpp"
#include "app/map/overview_updater.hpp"
#include "app/map/packs_folder.hpp"
#include "app/updates/update_check.hpp"
#include "base/panic.hpp"
#include "platform/folders.hpp"

namespace korvane::app {

std::shared_ptr<Diagnostics> PlaceholderNeighbours::diagnostics_load(Application& app) {
  return diagnostics::state::diagnostics_load(app);
}
void PlaceholderNeighbours::install_crash_capture(Application&) {}
// Each call returns a new default-constructed Analytics; no ledger is read.
std::shared_ptr<Analytics> PlaceholderNeighbours::load_analytics_ledger(Application&) {
  return std::make_shared<Analytics>();
}
void PlaceholderNeighbours::install_analytics(Application&) {}
void PlaceholderNeighbours::mark_running(Application&) {}
void PlaceholderNeighbours::analytics_app_session_end(Application&) {}
void PlaceholderNeighbours::mark_clean_exit(Application&) {}
// Loads the known-devices file under the local data folder on every call.
std::shared_ptr<KnownDevices> PlaceholderNeighbours::load_known_devices(Application&) {
  return KnownDevices::load(known_devices_path(platform::local_data_dir()));
}
// Replaces the base default, which records nothing, with reports that go to diagnostics for this
// app.
std::shared_ptr<DeviceReports> PlaceholderNeighbours::device_reports(Application& app) {
  return std::make_shared<diagnostics::failures::DiagnosticsDeviceReports>(app);
}
// Unpacks the report's fields into the matching diagnostics entry point, in declaration order; the
// two functions below do the same.
void PlaceholderNeighbours::report_device_failure(Application& app, const DeviceFailureReport& report) {
  diagnostics::failures::report_device_error(app, report.udid, report.phase, report.step, report.command, report.error,
                                             report.record);
}
void PlaceholderNeighbours::report_command_failure(Application& app, const CommandFailureReport& report) {
  diagnostics::failures::report_command_failure(app, report.udid, report.phase, report.step, report.command,
                                                report.error);
}
void PlaceholderNeighbours::report_connect_failure(Application& app, const ConnectFailureReport& report) {
  diagnostics::failures::report_connect_failure(app, report.udid, report.command, report.error);
}
// The udid view is copied into a std::string for the observer.
std::shared_ptr<FailureHook> PlaceholderNeighbours::connect_hook(Application& app, std::string_view udid) {
  return diagnostics::failures::connect_observer(app, std::string(udid));
}
// Usage counts and session durations are dropped.
void PlaceholderNeighbours::analytics_count(Application&, std::string_view, std::uint64_t) {}
void PlaceholderNeighbours::analytics_record_duration(Application&, std::uint64_t) {}

asio::awaitable<core::device::DeviceList> PlaceholderNeighbours::list_devices_with_service(Application& app) {
  const auto lister = app.shared().get<devices::DeviceLister>();
  // Panics when no DeviceLister was registered in the shared state, so set-up must register one
  // before the first listing.
  if (!lister) base::panic("state() called before manage() for DeviceLister");
  co_return co_await lister->list_devices_with_service();
}
std::vector<std::filesystem::path> PlaceholderNeighbours::cached_ddi_builds(Application&) {
  auto cache = ddi::ddi_cache_dir(platform::local_data_dir());
  // When the cache folder is unknown, the list is empty, as the interface promises for an
  // unreadable cache.
  return cache ? ddi::cached_ddi_builds(*cache) : std::vector<std::filesystem::path>{};
}
std::shared_ptr<DdiSource> PlaceholderNeighbours::make_ddi_download(Application& app) { return ddi::make_download(app); }
std::optional<std::filesystem::path> PlaceholderNeighbours::packs_dir(Application&) { return map::packs_dir(); }
void PlaceholderNeighbours::start_overview_updater(Application& app) { map::start_overview_updater(app); }
void PlaceholderNeighbours::start_update_loop(Application& app) { updates::start_update_loop(app); }
bool PlaceholderNeighbours::install_staged_update(Application& app) { return updates::install_staged_update(app); }

}  // namespace korvane::app
