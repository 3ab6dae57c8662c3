#pragma once

#include <string_view>

namespace korvane::app::diagnostics::state {
struct Diagnostics;
}

namespace korvane::app::diagnostics::ledger {

// Counts an error kind the page met under the current surface: only while diagnostics are
// enabled, only a well-formed kind (2 to 48 bytes of a-z, 0-9 and "_", starting with a letter),
// never one of the kinds the core counts itself when it reports the failure.
void note_error(state::Diagnostics& diagnostics, std::string_view kind);

}  // namespace korvane::app::diagnostics::ledger
