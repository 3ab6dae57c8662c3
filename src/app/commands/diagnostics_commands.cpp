#include "app/commands/diagnostics_commands.hpp"

#include "app/diagnostics/consent.hpp"
#include "app/diagnostics/ledger/note_error.hpp"
#include "app/diagnostics/sending/account_service.hpp"
#include "app/diagnostics/state/process_values.hpp"
#include "app/diagnostics/state/status.hpp"
#include "app/error.hpp"
#include "app/page_notice.hpp"
#include "base/log/log.hpp"

namespace korvane::app::commands {
namespace {

namespace state = diagnostics::state;

// A settings choice that holds only until the application ends.
constexpr PageNotice choice_not_saved{.message = "Your choice could not be saved and lasts only until Korvane closes.",
                                      .hint = free_space_hint,
                                      .tier = "warn",
                                      .persistent = true};

std::string status_of(Application& app, state::Diagnostics& diagnostics) {
  const bool service_configured = !diagnostics::sending::account_service_of(app).base_url.empty();
  return state::serialize_diagnostics_status(state::status_snapshot(diagnostics, service_configured));
}

}  // namespace

CommandResult diagnostics_status(AppHandle app, std::shared_ptr<Diagnostics> diagnostics) {
  return status_of(*app, *diagnostics);
}

CommandResult diagnostics_set_enabled(AppHandle app, std::shared_ptr<Diagnostics> diagnostics, bool enabled) {
  // The answer is the status either way; a choice that could not be saved is told apart.
  if (!diagnostics::apply_diagnostics_enabled(*diagnostics, enabled)) post_notice(*app, choice_not_saved);
  return status_of(*app, *diagnostics);
}

CommandResult diagnostics_notice_seen(AppHandle app, std::shared_ptr<Diagnostics> diagnostics) {
  diagnostics::acknowledge_notice(*diagnostics);
  return status_of(*app, *diagnostics);
}

CommandResult diagnostics_note(std::shared_ptr<Diagnostics> diagnostics, std::string kind) {
  diagnostics::ledger::note_error(*diagnostics, kind);
  return json_null();
}

CommandResult diagnostics_surface(std::string surface) {
  // The page names what covers the window; "app" once it is usable (the start-up bench waits for it).
  const state::Surface parsed = state::surface_from_text(surface);
  KLOG(debug, "korvane_app::diagnostics", "page surface", {"surface", state::surface_text(parsed)});
  state::set_surface(parsed);
  return json_null();
}

}  // namespace korvane::app::commands
