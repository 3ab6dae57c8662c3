#include "app/commands/developer_mode_command.hpp"

#include "app/devices/device_lister.hpp"
#include "app/device_errors.hpp"
#include "app/services/neighbours.hpp"
#include "core/device/listing.hpp"
#include "core/pipeline/prepare.hpp"
#include "core/wire/phone_link.hpp"

namespace korvane::app::commands {
namespace {

constexpr std::string_view command_name = "developer_mode_reveal";

AppError reported(DeviceReports& reports, const std::string& udid, core::observe::ObserveStep step,
                  const core::device::DeviceError& error, const core::observe::ObserveRecord& record) {
  reports.report_failure(DeviceFailure{.udid = udid,
                                       .phase = "command",
                                       .command = command_name,
                                       .step = step,
                                       .error = error,
                                       .record = record,
                                       .trigger = std::nullopt,
                                       .locked_waits = 0});
  return app::error_reason(error);
}

}  // namespace

asio::awaitable<CommandResult> developer_mode_reveal(AppHandle app, std::string udid) {
  const auto reports = app->services().device_reports(*app);
  auto opening = core::device::open_device(devices::multiplexer_address(), udid);
  auto provider = co_await std::move(opening);
  if (!provider) {
    co_return std::unexpected(
        reported(*reports, udid, core::observe::ObserveStep::provider, provider.error(), core::observe::ObserveRecord{}));
  }
  core::observe::ObserveRecord record;
  const auto phone = core::wire::make_wire_phone_link(*provider, udid, core::wire::WireLinkOptions{});
  auto revealed = co_await core::pipeline::reveal_developer_mode(*phone, core::observe::Observe{record});
  if (!revealed) {
    co_return std::unexpected(
        reported(*reports, udid, core::observe::ObserveStep::developer_mode, revealed.error(), record));
  }
  co_return json_null();
}

}  // namespace korvane::app::commands
