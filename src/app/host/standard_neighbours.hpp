/*
 * Declares the application's standard NeighbourServices implementation. Each hook is overridden to
 * forward to the subsystems behind set-up, exit and the session and device commands.
 */
#pragma once

#include "app/services/neighbours.hpp"
#include "app/setup/shared_objects.hpp"

namespace korvane::app {

// The application's own subsystems behind the set-up hook, the exit steps and the session and
// device commands.
class StandardNeighbours : public NeighbourServices {
 public:
  // Only returns the state. Until the caller registers it, install_crash_capture and mark_running
  // panic.
  std::shared_ptr<Diagnostics> diagnostics_load(Application& app) override;
  void install_crash_capture(Application& app) override;
  std::shared_ptr<Analytics> load_analytics_ledger(Application& app) override;
  void install_analytics(Application& app) override;
  void mark_running(Application& app) override;
  void analytics_app_session_end(Application& app) override;
  // Unlike the two hooks above, this one tolerates missing Diagnostics and then does nothing.
  void mark_clean_exit(Application& app) override;
  std::shared_ptr<KnownDevices> load_known_devices(Application& app) override;
  std::shared_ptr<DeviceReports> device_reports(Application& app) override;
  void report_device_failure(Application& app, const DeviceFailureReport& report) override;
  void report_command_failure(Application& app, const CommandFailureReport& report) override;
  void report_connect_failure(Application& app, const ConnectFailureReport& report) override;
  std::shared_ptr<FailureHook> connect_hook(Application& app, std::string_view udid) override;
  // This call and analytics_record_duration do nothing when Analytics is not registered.
  void analytics_count(Application& app, std::string_view metric, std::uint64_t amount) override;
  void analytics_record_duration(Application& app, std::uint64_t seconds) override;
  asio::awaitable<core::device::DeviceList> list_devices_with_service(Application& app) override;
  std::vector<std::filesystem::path> cached_ddi_builds(Application& app) override;
  std::shared_ptr<DdiSource> make_ddi_download(Application& app) override;
  std::optional<std::filesystem::path> packs_dir(Application& app) override;
  void start_overview_updater(Application& app) override;
  void start_update_loop(Application& app) override;
  bool install_staged_update(Application& app) override;
};

}  // namespace korvane::app
