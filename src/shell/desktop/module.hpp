#pragma once

#include <string_view>

#include "shell/command_line.hpp"
#include "shell/context.hpp"

// The desktop window is a module of its own, built beside the executable with GTK and WebKit
// linked to it: `korvane` loads it only to open the window, so the browser shell and the command
// line start without loading those libraries. The module answers its entry points in one table;
// everything else it uses it takes from the executable.
namespace korvane::shell::desktop {

struct WindowEntryPoints {
  bool (*display_available)();                                        // see run_window.hpp
  int (*run_window)(const AppContext& context, const StartWindow& start);  // see run_window.hpp
};

// The module's file, in the executable's folder.
inline constexpr std::string_view module_file_name = "korvane-desktop.so";
// The C name of the function that answers the table.
inline constexpr const char* entry_points_symbol = "korvane_desktop_entry_points";

}  // namespace korvane::shell::desktop

extern "C" const korvane::shell::desktop::WindowEntryPoints* korvane_desktop_entry_points();
