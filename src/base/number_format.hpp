#pragma once

#include <string>
#include <string_view>

namespace korvane::base {

// The shortest round-trip digits of a finite value, without trailing zeros: the value is
// d1.d2d3... x 10^exponent (zero is digits "0", exponent 0).
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
ShortestDigits shortest_digits(double finite_value);

// Appends `digits` (d1.d2d3... x 10^exponent) in positional notation, never with an exponent:
// "91", "91.5", "0.0001", "1000". Nothing follows the last digit.
void append_positional(std::string& out, std::string_view digits, int exponent);

// The shortest text that reads back to the same double, as std::to_chars picks it
// (may use an exponent: 1e+21).
std::string format_shortest(double value);

// The shortest round-trip digits written as a plain decimal, never with an exponent:
// 91 -> "91", 91.5 -> "91.5", 1e21 -> "1000000000000000000000", 1e-7 -> "0.0000001".
// NaN and infinities are written "NaN", "inf" and "-inf".
std::string format_plain_decimal(double value);

}  // namespace korvane::base
