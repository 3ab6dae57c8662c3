#pragma once

#include <expected>
#include <string>

#include "shell/desktop/module.hpp"

namespace korvane::shell {

// Loads the desktop window's module from the executable's folder (once; it stays loaded). The
// error names the file and what the dynamic loader said.
std::expected<const desktop::WindowEntryPoints*, std::string> load_window_module();

}  // namespace korvane::shell
