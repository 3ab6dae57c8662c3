#pragma once

#include "app/diagnostics/state/diagnostics.hpp"

namespace korvane::app::diagnostics {

// Saves the consent (even when unchanged). Switching on wakes the sender; switching off empties
// the counts ledger and the report queue (removing their files) and deletes the crash files,
// whether or not the consent could be saved. False when it could not: it then holds only until
// the process ends.
bool apply_diagnostics_enabled(state::Diagnostics& diagnostics, bool enabled);
// Marks the notice as seen and wakes the sender; nothing is written when it was seen already.
void acknowledge_notice(state::Diagnostics& diagnostics);
// Deletes every crash record (".json" file) of the "crashes" folder; failures are ignored.
void delete_crash_files(const std::filesystem::path& crashes_folder);

}  // namespace korvane::app::diagnostics
