/*
 * Turns doubles into text, either as std::to_chars's shortest round-trip form or as a plain
 * decimal with no exponent. The plain form is built in two steps. shortest_digits splits the
 * scientific to_chars output into a sign, the significant digits and a decimal exponent.
 * append_positional then places the decimal point according to that exponent.
 */
#include "base/number_format.hpp"

#include <charconv>
#include <cmath>

namespace korvane::base {

std::string format_shortest(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

ShortestDigits shortest_digits(double finite_value) {
  char buf[64];
  // Scientific format puts exactly one digit before the point, so the exponent alone decides where
  // the point belongs: 91.5 comes out as "9.15e+01", giving digits "915" and exponent 1.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, finite_value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  ShortestDigits out;
  if (sci.front() == '-') {
    out.negative = true;
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  auto exponent_text = sci.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), out.exponent);
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  if (out.digits == "0") out.exponent = 0;
  return out;
}

void append_positional(std::string& out, std::string_view digits, int exponent) {
  // The decimal point sits after digit number (exponent + 1).
  const int point = exponent + 1;
  // Example: digits "1" with exponent -5 gives point -4, so the result is "0." followed by four
  // zeros and "1", which is "0.00001".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
}

std::string format_plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const auto [negative, digits, exponent] = shortest_digits(value);
  std::string out = negative ? "-" : "";
  if (digits == "0") return out + "0";

  append_positional(out, digits, exponent);
  return out;
}

}  // namespace korvane::base
