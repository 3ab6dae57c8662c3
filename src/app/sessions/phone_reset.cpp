/*
 * Resets a phone's location by one of three routes: through every open session at once, through
 * the open session of a named phone, or through a short-lived session started just for the
 * command. pick_only_phone supplies the UDID when the caller names none and no session is open.
 * The temporary route opens the phone, starts an unlisted session and waits in reset_when_settled
 * for its link to settle under a deadline. It shuts that session down before answering, whatever
 * the outcome.
 */
#include "app/sessions/phone_reset.hpp"

#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "app/device_errors.hpp"
#include "app/devices/multiplexer.hpp"
#include "app/services/neighbours.hpp"
#include "app/sessions/request_path.hpp"
#include "app/sessions/session_start.hpp"
#include "core/wire/open_device.hpp"

namespace korvane::app {
namespace {

using Outcome = std::expected<void, AppError>;
namespace link = core::session::link;

// Every failure report filed from this file carries this as its command name.
constexpr std::string_view command_name = "reset";

AppError no_device_selected() {
  return AppError{"no_device_selected", "more than one device is connected",
                  "Pick the iPhone you want to reset from the device list.", false};
}

AppError connect_timeout() {
  return AppError{"connect_timeout", "The iPhone didn't finish connecting.",
                  "Unplug and reconnect the iPhone, then unlock it.", false};
}

void report(Application& app, std::optional<std::string> udid, std::string_view phase, AppError error) {
  app.services().report_command_failure(
      app, CommandFailureReport{std::move(udid), phase, std::nullopt, command_name, std::move(error)});
}

// Turns a session request's result into this file's outcome. Success stays empty and an error maps
// to its application error record.
Outcome failed(const core::session::RequestResult& result) {
  if (result) return {};
  return std::unexpected(app::error_reason(result.error()));
}

// Waits for the temporary session's link to settle and resets the phone once it is ready.
asio::awaitable<Outcome> reset_when_settled(Application& app, core::session::SessionHandle& handle,
                                            const std::string& udid) {
  using namespace asio::experimental::awaitable_operators;
  // The deadline is absolute, so time spent across several wake-ups adds up. With 120 seconds, a
  // link that retries for 119 seconds and then stalls still times out at 120.
  const base::MonoTime deadline = app.clock().mono_now() + temporary_session_deadline;
  auto receiver = handle.watch_state();
  for (bool deadline_passed = false;;) {
    const core::session::SessionState state = receiver.borrow_and_mark_seen();
    // Only a Ready link gets the reset, and the reset request's own result decides the outcome.
    if (std::holds_alternative<link::Ready>(state.link)) co_return failed(co_await handle.reset());
    // Fault and Blocked end the wait at once with the link's own reason; nothing more is attempted
    // for them here.
    if (const auto* fault = std::get_if<link::Fault>(&state.link)) co_return std::unexpected(app_error(fault->reason));
    if (const auto* blocked = std::get_if<link::Blocked>(&state.link)) {
      co_return std::unexpected(app_error(blocked->reason));
    }
    if (std::holds_alternative<link::Closed>(state.link)) co_return std::unexpected(session_closed(app, udid));
    // Still connecting or retrying. A change that came with the deadline was read above.
    if (deadline_passed) {
      AppError timeout = connect_timeout();
      report(app, udid, phase::connect, timeout);
      co_return std::unexpected(std::move(timeout));
    }
    // Waits for whichever comes first, a state change or the deadline; index 0 is the change. A
    // false from changed() is treated as the session having closed.
    auto woke = co_await (receiver.changed() || app.clock().sleep_until(deadline));
    if (woke.index() == 0) {
      if (!std::get<0>(woke)) co_return std::unexpected(session_closed(app, udid));
    } else {
      deadline_passed = true;
    }
  }
}

}  // namespace

// Exactly one listed device gives its UDID. Zero gives the no-device error and two or more give
// no_device_selected, and each of these is filed as a command-phase report. A listing error is
// returned without a report from here.
asio::awaitable<std::expected<std::string, AppError>> pick_only_phone(AppHandle app) {
  const auto list = co_await app->services().list_devices_with_service(*app);
  if (list.error) co_return std::unexpected(app_error(*list.error));
  if (list.devices.size() == 1) co_return list.devices.front().udid;
  AppError error = list.devices.empty() ? app::error_reason(core::device::DeviceError{core::device::NoDevice{}})
                                        : no_device_selected();
  report(*app, std::nullopt, phase::command, error);
  co_return std::unexpected(std::move(error));
}

asio::awaitable<Outcome> reset_with_temporary_session(AppHandle app, const AppState& state, std::string udid) {
  // Arguments are named values: g++ 12 destroys a temporary built inside a co_await twice.
  auto address = multiplexer_address();
  auto phone = co_await core::wire::open_device(std::move(address), udid);
  // A phone that cannot be opened is reported as a connect failure under the reset command's name
  // and never gets a session.
  if (!phone) {
    app->services().report_connect_failure(*app, ConnectFailureReport{udid, command_name, phone.error()});
    co_return std::unexpected(app::error_reason(phone.error()));
  }
  // The stored settings are copied, so the clearing flags and the failure hook apply only to this
  // temporary session.
  SessionConfig config = state.config();
  config.failure_hook = app->services().connect_hook(*app, udid);
  config.clear_on_connect = true;
  config.clear_on_quit = true;
  auto handle = start_phone_session(*app, std::move(*phone), udid, std::move(config));
  // The outcome is held while the session shuts down, so a timeout or error still closes it. The
  // shutdown's own result is ignored.
  Outcome outcome = co_await reset_when_settled(*app, handle, udid);
  (void)co_await handle.shutdown();
  co_return outcome;
}

// With no UDID and sessions open, every session is reset and the answer is whatever
// send_to_sessions returns. With none open, the lone attached phone is chosen and handled like a
// named one.
asio::awaitable<Outcome> reset_phone(AppHandle app, std::shared_ptr<AppState> state, std::optional<std::string> udid) {
  if (!udid) {
    if (!state->sessions().empty()) {
      PerSessionRequest reset_one = [](core::session::SessionHandle handle)
          -> asio::awaitable<core::session::RequestResult> { co_return co_await handle.reset(); };
      co_return co_await send_to_sessions(app, *state, std::move(reset_one));
    }
    auto only = co_await pick_only_phone(app);
    if (!only) co_return std::unexpected(std::move(only.error()));
    udid = std::move(*only);
  }
  // A named phone that already has a session is reset through it, never through a second,
  // temporary one.
  if (auto session = state->session(*udid)) co_return failed(co_await session->handle.reset());
  co_return co_await reset_with_temporary_session(app, *state, std::move(*udid));
}

}  // namespace korvane::app
