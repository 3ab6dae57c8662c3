#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::app::diagnostics::state {
struct Diagnostics;
}

namespace korvane::app::diagnostics::failures {

// Redacts a report text with the run's redaction context and the phone names learned from the
// listings, cut to `cap` characters.
std::string scrub_text(state::Diagnostics& diagnostics, std::string_view text, std::size_t cap);

}  // namespace korvane::app::diagnostics::failures
