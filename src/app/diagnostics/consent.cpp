/*
 * Applies the user's diagnostics consent and notice acknowledgement as saved settings, with their
 * side effects. Both functions read the current flags, change one, and save them through the state
 * layer. The sender is woken after a change that may let it send. Switching consent off removes
 * the counts ledger, the report queue and the crash records at once.
 */
#include "app/diagnostics/consent.hpp"

#include <system_error>

namespace korvane::app::diagnostics {

bool apply_diagnostics_enabled(state::Diagnostics& diagnostics, bool enabled) {
  state::Settings settings = state::settings_flags(diagnostics);
  settings.enabled = enabled;
  const bool saved = state::save_settings(diagnostics, settings);
  if (enabled) {
    diagnostics.sender_wake.notify();
    return saved;
  }
  // This clearing runs even when the save failed, so data collected under the old consent is gone
  // at least for this process.
  ledger::clear_counts_ledger(diagnostics.counts);
  queue::queue_clear(diagnostics.queue);
  if (diagnostics.folder) delete_crash_files(*diagnostics.folder / "crashes");
  return saved;
}

void acknowledge_notice(state::Diagnostics& diagnostics) {
  state::Settings settings = state::settings_flags(diagnostics);
  if (settings.notice_seen) return;
  settings.notice_seen = true;
  (void)state::save_settings(diagnostics, settings);
  diagnostics.sender_wake.notify();
}

void delete_crash_files(const std::filesystem::path& crashes_folder) {
  std::error_code error;
  // Iteration ends at the first listing error, and a missing folder fails at construction, so
  // nothing is deleted then.
  for (std::filesystem::directory_iterator it(crashes_folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() != ".json") continue;
    std::error_code ignored;
    if (it->is_regular_file(ignored)) std::filesystem::remove(it->path(), ignored);
  }
}

}  // namespace korvane::app::diagnostics
