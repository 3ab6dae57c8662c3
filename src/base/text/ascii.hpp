#pragma once

#include <string_view>

namespace korvane::base::text {

// The text without leading and trailing ASCII white space (space, tab, line feed, carriage
// return, form feed, vertical tab): for protocol fields, where Unicode spaces are content.
inline std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace korvane::base::text
