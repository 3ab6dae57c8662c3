#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plist {

// The shortest text that reads back to `value`: plain decimal with at least one fractional digit
// when the decimal exponent lies in -4..15 ("2.5", "1.0", "0.0001"), otherwise scientific with a
// signed exponent of at least two digits ("1e+16", "1e-05"); "nan", "inf", "-inf".
std::string real_to_text(double value);

// Reads a real written as above or in any plain decimal or scientific form, with optional
// surrounding white space, a sign, and the names "nan", "inf" and "infinity" in any case.
std::optional<double> real_from_text(std::string_view text);

}  // namespace plist
