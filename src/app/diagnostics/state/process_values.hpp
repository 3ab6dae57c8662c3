#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::app::diagnostics::state {

// Which part of the interface the user is in, for reports, counts and crash records.
enum class Surface : std::uint8_t { launch = 0, onboarding = 1, app = 2 };

std::string_view surface_text(Surface surface);
// "app" and "onboarding" by exact comparison; every other word is "launch".
Surface surface_from_text(std::string_view text);

// The process-wide values every recorder reads without a lock; a reader may see the old value
// for a moment. Diagnostics are enabled and the surface is "launch" from process start.
bool diagnostics_enabled();
void set_diagnostics_enabled(bool enabled);
Surface current_surface();
void set_surface(Surface surface);

}  // namespace korvane::app::diagnostics::state
