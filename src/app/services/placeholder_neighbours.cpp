#include "app/services/placeholder_neighbours.hpp"

#include "app/application.hpp"
#include "app/ddi/ddi_cache.hpp"
#include "app/ddi/ddi_download.hpp"
#include "app/devices/device_lister.hpp"
#include "app/devices/known_devices.hpp"
#include "app/devices/multiplexer.hpp"
#include "app/map/overview_updater.hpp"
#include "app/map/packs_folder.hpp"
#include "app/updates/update_check.hpp"
#include "base/panic.hpp"
#include "platform/folders.hpp"

namespace korvane::app {

std::shared_ptr<Diagnostics> PlaceholderNeighbours::diagnostics_load(Application&) {
  return std::make_shared<Diagnostics>();
}
void PlaceholderNeighbours::install_crash_capture(Application&) {}
std::shared_ptr<Analytics> PlaceholderNeighbours::load_analytics_ledger(Application&) {
  return std::make_shared<Analytics>();
}
void PlaceholderNeighbours::install_analytics(Application&) {}
void PlaceholderNeighbours::mark_running(Application&) {}
void PlaceholderNeighbours::analytics_app_session_end(Application&) {}
void PlaceholderNeighbours::mark_clean_exit(Application&) {}
std::shared_ptr<KnownDevices> PlaceholderNeighbours::load_known_devices(Application&) {
  return KnownDevices::load(known_devices_path(platform::local_data_dir()));
}
void PlaceholderNeighbours::report_device_failure(Application&, const DeviceFailureReport&) {}
void PlaceholderNeighbours::report_command_failure(Application&, const CommandFailureReport&) {}
void PlaceholderNeighbours::report_connect_failure(Application&, const ConnectFailureReport&) {}
std::shared_ptr<FailureHook> PlaceholderNeighbours::connect_hook(Application&, std::string_view) { return nullptr; }
void PlaceholderNeighbours::analytics_count(Application&, std::string_view, std::uint64_t) {}
void PlaceholderNeighbours::analytics_record_duration(Application&, std::uint64_t) {}

asio::awaitable<core::device::DeviceList> PlaceholderNeighbours::list_devices_with_service(Application& app) {
  const auto lister = app.shared().get<devices::DeviceLister>();
  if (!lister) base::panic("state() called before manage() for DeviceLister");
  co_return co_await lister->list_devices_with_service();
}
std::vector<std::filesystem::path> PlaceholderNeighbours::cached_ddi_builds(Application&) {
  auto cache = ddi::ddi_cache_dir(platform::local_data_dir());
  return cache ? ddi::cached_ddi_builds(*cache) : std::vector<std::filesystem::path>{};
}
std::shared_ptr<DdiSource> PlaceholderNeighbours::make_ddi_download(Application& app) { return ddi::make_download(app); }
std::optional<std::filesystem::path> PlaceholderNeighbours::packs_dir(Application&) { return map::packs_dir(); }
void PlaceholderNeighbours::start_overview_updater(Application& app) { map::start_overview_updater(app); }
void PlaceholderNeighbours::start_update_loop(Application& app) { updates::start_update_loop(app); }
bool PlaceholderNeighbours::install_staged_update(Application& app) { return updates::install_staged_update(app); }

}  // namespace korvane::app
