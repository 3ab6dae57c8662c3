/*
 * Runs the developer-mode reveal on a device connection opened only for this call. It opens the
 * device through the multiplexer, wraps it in a phone link, and runs the reveal step, which fills
 * an observation record. A failure at either stage is reported to diagnostics with the step where
 * it happened. The error's reason then becomes the call's rejection, and a success answers JSON
 * null.
 */
#include "app/commands/developer_mode_command.hpp"

#include "app/device_errors.hpp"
#include "app/devices/multiplexer.hpp"
#include "app/services/neighbours.hpp"
#include "core/pipeline/prepare.hpp"
#include "core/wire/open_device.hpp"
#include "core/wire/phone_link.hpp"

namespace korvane::app::commands {
namespace {

// Every failure report from this file carries this command name.
constexpr std::string_view command_name = "developer_mode_reveal";

// Reports the failure with the step it happened at and gives the call's rejection.
AppError reported(Application& app, const std::string& udid, core::observe::ObserveStep step,
                  const core::device::DeviceError& error, core::observe::ObserveRecord record) {
  app.services().report_device_failure(app, DeviceFailureReport{.error = error,
                                                                 .udid = udid,
                                                                 .phase = phase::command,
                                                                 .step = step,
                                                                 .command = command_name,
                                                                 .record = std::move(record)});
  return app::error_reason(error);
}

}  // namespace

asio::awaitable<CommandResult> developer_mode_reveal(AppHandle app, std::string udid) {
  auto opening = core::wire::open_device(multiplexer_address(), udid);
  auto provider = co_await std::move(opening);
  if (!provider) {
    // At the provider step nothing has been observed yet, so the report carries an empty record.
    co_return std::unexpected(reported(*app, udid, core::observe::ObserveStep::provider, provider.error(), {}));
  }
  // The record collects what the reveal observes. On failure it is moved into the report, so
  // diagnostics see the steps taken before the error.
  core::observe::ObserveRecord record;
  const auto phone = core::wire::make_wire_phone_link(*provider, udid, core::wire::WireLinkOptions{});
  auto revealed = co_await core::pipeline::reveal_developer_mode(*phone, core::observe::Observe{record});
  if (!revealed) {
    co_return std::unexpected(
        reported(*app, udid, core::observe::ObserveStep::developer_mode, revealed.error(), std::move(record)));
  }
  co_return json_null();
}

}  // namespace korvane::app::commands
