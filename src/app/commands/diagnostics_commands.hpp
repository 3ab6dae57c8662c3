#pragma once

#include <memory>
#include <string>

#include "app/application.hpp"
#include "app/dispatch/command_result.hpp"
#include "app/setup/shared_objects.hpp"

namespace korvane::app::commands {

// The page's diagnostics switches: the status record, consent, the notice, errors noted in the
// page and which part of the interface is showing. Each answers at once. The status tells
// whether this run has a report service at all ("service_configured").
CommandResult diagnostics_status(AppHandle app, std::shared_ptr<Diagnostics> diagnostics);
// Saves the consent; switching on wakes the sender, switching off discards the counts, the
// queued reports and the crash files collected so far. Answers the status after the change.
CommandResult diagnostics_set_enabled(AppHandle app, std::shared_ptr<Diagnostics> diagnostics, bool enabled);
// Marks the notice as seen (once) and wakes the sender. Answers the status.
CommandResult diagnostics_notice_seen(AppHandle app, std::shared_ptr<Diagnostics> diagnostics);
// Counts an error kind that happened in the page, by the error counter's rules. Answers null.
CommandResult diagnostics_note(std::shared_ptr<Diagnostics> diagnostics, std::string kind);
// "app", "onboarding", anything else "launch". Answers null.
CommandResult diagnostics_surface(std::string surface);

}  // namespace korvane::app::commands
