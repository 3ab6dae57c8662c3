#pragma once

#include <string>
#include <string_view>

namespace korvane::base {

// Appends `text` in its debug form: quoted, with quotes, backslashes and control characters
// escaped (\n, \r, \t, \u{1b}). Used by log fields and the debug texts of errors.
void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

}  // namespace korvane::base
