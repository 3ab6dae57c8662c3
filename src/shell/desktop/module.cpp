/*
 * Exports the desktop module's single C entry point, which answers a pointer to a static constant
 * table.
 */
#include "shell/desktop/module.hpp"

#include "shell/desktop/run_window.hpp"

extern "C" __attribute__((visibility("default"))) const korvane::shell::desktop::WindowEntryPoints*
korvane_desktop_entry_points() {
  using namespace korvane::shell::desktop;
  // The table is constant and static, so its address stays valid for the module's lifetime.
  static constexpr WindowEntryPoints entry_points{.display_available = &display_available, .run_window = &run_window};
  return &entry_points;
}
