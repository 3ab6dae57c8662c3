#pragma once

#include <string>
#include <string_view>

namespace korvane::base::json {

// Appends `text` as a JSON string literal (ordinary JSON escaping; invalid UTF-8 is replaced
// with U+FFFD rather than failing).
void append_string(std::string& out, std::string_view text);

// Appends a finite number as its shortest round-trip decimal, or null for NaN and infinities.
void append_number(std::string& out, double value);

// Appends the error record every failure crosses the command boundary as:
// {"kind":..,"message":..,"hint":..,"transient":..}, compact, in that order.
void append_error_record(std::string& out, std::string_view kind, std::string_view message, std::string_view hint,
                         bool transient);

}  // namespace korvane::base::json
