#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::app {
class Application;
}
namespace korvane::app::diagnostics::state {
struct Diagnostics;
}

// The day's attempt rows: how each connection or trust attempt on a phone ended, described by
// fixed words only (never the phone's identity).
namespace korvane::app::diagnostics::ledger {

// Records one attempt outcome of the phone, with its model and iOS version from the listings.
// `step` is an observation step number (255: none reached, written as "provider"). Does nothing
// while diagnostics are disabled or not set up.
void record_attempt(Application& app, std::string_view udid, std::string_view attempt, std::string_view outcome,
                    std::uint8_t step, std::string_view kind);
// Adds the row: the device service's first word, iOS cut to major.minor, model, step name and
// the current surface.
void add_attempt_row(state::Diagnostics& diagnostics, std::string_view attempt, std::string_view outcome,
                     std::uint8_t step, std::string_view kind, std::string_view model, std::string_view ios);

}  // namespace korvane::app::diagnostics::ledger
