#include "app/services/placeholder_neighbours.hpp"

#include "app/devices/known_devices.hpp"
#include "app/devices/multiplexer.hpp"
#include "app/map/packs_folder.hpp"
#include "core/wire/open_device.hpp"
#include "platform/folders.hpp"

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
  return KnownDevices::load(known_devices_path(platform::local_data_dir()));
}
void PlaceholderNeighbours::report_device_failure(Application&, const DeviceFailureReport&) {}
void PlaceholderNeighbours::report_command_failure(Application&, const CommandFailureReport&) {}
void PlaceholderNeighbours::report_connect_failure(Application&, const ConnectFailureReport&) {}
std::shared_ptr<FailureHook> PlaceholderNeighbours::connect_hook(Application&, std::string_view) { return nullptr; }
void PlaceholderNeighbours::analytics_count(Application&, std::string_view, std::uint64_t) {}
void PlaceholderNeighbours::analytics_record_duration(Application&, std::uint64_t) {}

asio::awaitable<core::device::DeviceList> PlaceholderNeighbours::list_devices_with_service(Application&) {
  namespace device = core::device;
  auto address = multiplexer_address();  // named: g++ 12 destroys a temporary inside co_await twice
  auto phones = co_await core::wire::attached_phones(std::move(address));
  if (!phones) co_return device::DeviceList{{}, device::error_reason(phones.error())};
  device::DeviceList list;
  for (const auto& phone : *phones) {
    const bool usb = std::holds_alternative<phonewire::usbmuxd::Usb>(phone.connection_type);
    device::DeviceRow row{.udid = phone.udid, .name = "iPhone", .version = {{0}, ""}, .transport = usb ? device::Transport::usb
                                                                               : device::Transport::network};
    if (!usb) row.unavailable = device::DeviceUnavailable::network_only;
    list.devices.push_back(std::move(row));
  }
  co_return list;
}
std::vector<std::filesystem::path> PlaceholderNeighbours::cached_ddi_builds(Application&) { return {}; }
std::shared_ptr<DdiSource> PlaceholderNeighbours::make_ddi_download(Application&) {
  return std::make_shared<UnconfiguredDdiSource>();
}
std::optional<std::filesystem::path> PlaceholderNeighbours::packs_dir(Application&) { return map::packs_dir(); }
void PlaceholderNeighbours::start_overview_updater(Application&) {}
void PlaceholderNeighbours::start_update_loop(Application&) {}
bool PlaceholderNeighbours::install_staged_update(Application&) { return false; }

}  // namespace korvane::app
