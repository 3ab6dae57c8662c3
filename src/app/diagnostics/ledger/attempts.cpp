/*
 * Builds the day's attempt rows from fixed words. `record_attempt` looks the phone up in the
 * listings for its model and iOS version, falling back to "unknown" for both. `add_attempt_row`
 * normalises these, adds the step, device service and current surface, and hands the ledger a row
 * with count one. The ledger merges it with an identical row.
 */
#include "app/diagnostics/ledger/attempts.hpp"

#include "app/application.hpp"
#include "app/diagnostics/facts/phone.hpp"
#include "app/diagnostics/facts/phone_facts.hpp"
#include "app/diagnostics/ledger/counts_ledger.hpp"
#include "app/diagnostics/state/diagnostics.hpp"
#include "app/diagnostics/state/process_values.hpp"

namespace korvane::app::diagnostics::ledger {
namespace {

constexpr std::string_view unknown = "unknown";

std::string service_word(state::Diagnostics& diagnostics) {
  auto facts = diagnostics.apple_service.lock_unless_poisoned();
  // A poisoned lock, absent service facts or an empty list of present words all give "unknown".
  if (!facts || !**facts || (**facts)->present.empty()) return std::string(unknown);
  return std::string((**facts)->present.front());
}

// "17.4" of "17.4.1"; "18" stays "18".
std::string major_minor(std::string_view ios) {
  // An unrecognised version stays "unknown" and is never cut.
  std::string checked = facts::ios_or_unknown(ios);
  if (checked == unknown) return checked;
  const auto first = checked.find('.');
  if (first == std::string::npos) return checked;
  const auto second = checked.find('.', first + 1);
  return second == std::string::npos ? checked : checked.substr(0, second);
}

std::string step_word(std::uint8_t step) {
  // Both 255 and any step code without a name are written as "provider".
  if (step == core::observe::no_step) return "provider";
  const auto name = core::observe::step_name(static_cast<core::observe::ObserveStep>(step));
  return name.empty() ? "provider" : std::string(name);
}

}  // namespace

void add_attempt_row(state::Diagnostics& diagnostics, std::string_view attempt, std::string_view outcome,
                     std::uint8_t step, std::string_view kind, std::string_view model, std::string_view ios) {
  AttemptRow row{.attempt = std::string(attempt),
                 .outcome = std::string(outcome),
                 .step = step_word(step),
                 .kind = std::string(kind),
                 .ios = major_minor(ios),
                 .model = facts::model_or_unknown(model),
                 .service = service_word(diagnostics),
                 .surface = std::string(state::surface_text(state::current_surface())),
                 .n = 1};
  ledger_add_row(diagnostics.counts, std::move(row));
}

void record_attempt(Application& app, std::string_view udid, std::string_view attempt, std::string_view outcome,
                    std::uint8_t step, std::string_view kind) {
  const auto diagnostics = app.shared().get<state::Diagnostics>();
  if (!diagnostics || !state::diagnostics_enabled()) return;
  // The udid is used only for this lookup; the row itself carries just the model and version.
  const auto row = facts::device_row_for(app, *diagnostics, std::string(udid));
  const std::string_view model = row ? std::string_view(row->model) : unknown;
  const std::string_view ios = row ? std::string_view(row->version.text) : unknown;
  add_attempt_row(*diagnostics, attempt, outcome, step, kind, model, ios);
}

}  // namespace korvane::app::diagnostics::ledger
