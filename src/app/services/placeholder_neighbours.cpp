#include "app/services/placeholder_neighbours.hpp"

#include "app/map/overview_updater.hpp"
#include "app/map/packs_folder.hpp"

namespace korvane::app {
namespace {

class UnconfiguredDdiSource final : public DdiSource {
 public:
  std::string describe() const override { return "disk-image downloads are not available in this build"; }
  asio::awaitable<core::pipeline::DeviceResult<std::filesystem::path>> fetch() override {
    co_return std::unexpected(core::device::DeviceError{core::device::DdiDownloadFailed{describe()}});
  }
};

}  // namespace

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
  return std::make_shared<KnownDevices>();
}
std::vector<std::filesystem::path> PlaceholderNeighbours::cached_ddi_builds(Application&) { return {}; }
std::shared_ptr<DdiSource> PlaceholderNeighbours::make_ddi_download(Application&) {
  return std::make_shared<UnconfiguredDdiSource>();
}
std::optional<std::filesystem::path> PlaceholderNeighbours::packs_dir(Application&) { return map::packs_dir(); }
void PlaceholderNeighbours::start_overview_updater(Application& app) { map::start_overview_updater(app); }
void PlaceholderNeighbours::start_update_loop(Application&) {}
bool PlaceholderNeighbours::install_staged_update(Application&) { return false; }

}  // namespace korvane::app
