/*
 * Serves the updates page: the current update status, a manual check, and installing a staged
 * update. update_restart keeps a fixed order. It refuses without a staged update, deactivates
 * every phone session, ends the analytics session, installs, marks a clean exit, and then hands
 * over to the updater's restart.
 */
#include "app/commands/update_commands.hpp"

#include "app/services/neighbours.hpp"
#include "app/state/app_state.hpp"
#include "app/updates/update_check.hpp"

namespace korvane::app::commands {
namespace {

AppError not_staged() {
  return AppError{"update_not_staged", "There's no update waiting to install.", "Check for an update first.", false};
}

AppError install_failed() {
  return AppError{"update_install_failed", "The update couldn't be installed.",
                  "Close and reopen Korvane. The update installs on the next launch.", true};
}

}  // namespace

asio::awaitable<CommandResult> update_status(std::shared_ptr<updates::UpdateState> state) {
  co_return updates::write_update_status_json(state->current());
}

asio::awaitable<CommandResult> update_check_now(AppHandle app) {
  const auto status = co_await updates::check_for_update(*app, updates::UpdateTrigger::manual);
  co_return updates::write_update_status_json(status);
}

asio::awaitable<CommandResult> update_restart(AppHandle app) {
  const auto state = app->shared().get<updates::UpdateState>();
  // With no update state registered, the answer is the same not-staged record as with nothing
  // staged.
  if (!state || !state->has_staged()) co_return std::unexpected(not_staged());
  // Phones stop simulating and get their own location back, one after the other.
  if (const auto sessions = app->shared().get<AppState>()) {
    // Each deactivation's result is ignored, so a failing phone does not stop the update.
    for (auto& session : sessions->sessions()) (void)co_await session.handle.deactivate();
  }
  auto& services = app->services();
  services.analytics_app_session_end(*app);
  if (!updates::install_staged_update(*app)) co_return std::unexpected(install_failed());
  // This run ends here on purpose: not a crash for the next start to report.
  services.mark_clean_exit(*app);
  app->shared().get<updates::Updater>()->restart();
  // Reached only if restart returns, and answered as a failed install.
  co_return std::unexpected(install_failed());
}

}  // namespace korvane::app::commands
