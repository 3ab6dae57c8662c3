#pragma once

#include <string>
#include <string_view>

namespace korvane::base::json {

// Appends `text` as a JSON string literal (ordinary JSON escaping; invalid UTF-8 is replaced
// with U+FFFD rather than failing).
void append_string(std::string& out, std::string_view text);

// Appends a finite number as its shortest round-trip decimal, or null for NaN and infinities.
void append_number(std::string& out, double value);

}  // namespace korvane::base::json
