/*
 * Converts reals to and from text. real_to_text takes the shortest round-tripping digits from
 * shortest_digits and lays them out positionally or in scientific form by the decimal exponent.
 * real_from_text trims white space, takes a sign and the special names, then parses the rest with
 * std::from_chars.
 */
#include "plist/real_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/number_format.hpp"

namespace plist {

std::string real_to_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  const auto [negative, digits, exponent] = korvane::base::shortest_digits(value);
  std::string out = negative ? "-" : "";
  // For example, 2.5 gives digits "25" and exponent 0, so point is 1 and the positional form "2.5"
  // is used. 1e16 has point 17 and goes scientific as "1e+16".
  int point = exponent + 1;  // digits before the decimal point

  if (point > -4 && point <= 16) {
    korvane::base::append_positional(out, digits, exponent);
    // For example, 100 gives digits "1" and exponent 2. point 3 is at least the one digit, so ".0"
    // is appended to give "100.0".
    if (point >= static_cast<int>(digits.size())) out += ".0";  // a whole number still reads as a real
    return out;
  }
  out += digits.front();
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  int magnitude = std::abs(exponent);
  // Pads the exponent to two digits, as in "1e-05".
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

std::optional<double> real_from_text(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  std::string lower(body);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (lower == "inf" || lower == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // The sign has already been taken, so a second one, as in "--1", is refused here.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Direction is guessed from "e-". For example, "1e-400" becomes 0.0 and "1e400" becomes
  // infinity, and the sign is applied afterward.
  if (ec == std::errc::result_out_of_range) {
    // from_chars refuses overflow and underflow; keep what a conversion would give.
    bool tiny = lower.find("e-") != std::string::npos;
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  // Trailing characters that from_chars did not consume make the text invalid.
  if (end != body.data() + body.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace plist
