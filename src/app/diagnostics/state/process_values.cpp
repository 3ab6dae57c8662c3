/*
 * Holds two process-wide values in atomics, the consent flag and the current surface, together
 * with the conversions between a surface and its text. All loads and stores are relaxed, so they
 * order nothing beyond the value itself.
 */
#include "app/diagnostics/state/process_values.hpp"

#include <atomic>

namespace korvane::app::diagnostics::state {
namespace {

// Starts true, so recording runs until `diagnostics_load` sets the loaded consent.
std::atomic<bool> enabled_flag{true};
std::atomic<Surface> surface_value{Surface::launch};

}  // namespace

std::string_view surface_text(Surface surface) {
  switch (surface) {
    case Surface::onboarding: return "onboarding";
    case Surface::app: return "app";
    // Falls out of the switch, so this value and any value outside the enum give "launch".
    case Surface::launch: break;
  }
  return "launch";
}

Surface surface_from_text(std::string_view text) {
  if (text == "app") return Surface::app;
  if (text == "onboarding") return Surface::onboarding;
  return Surface::launch;
}

bool diagnostics_enabled() { return enabled_flag.load(std::memory_order_relaxed); }
void set_diagnostics_enabled(bool enabled) { enabled_flag.store(enabled, std::memory_order_relaxed); }
Surface current_surface() { return surface_value.load(std::memory_order_relaxed); }
void set_surface(Surface surface) { surface_value.store(surface, std::memory_order_relaxed); }

}  // namespace korvane::app::diagnostics::state
