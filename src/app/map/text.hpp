#pragma once

#include <string>
#include <string_view>

namespace korvane::app::map {

// Text of the given bytes with every invalid UTF-8 sequence replaced by U+FFFD (each maximal
// invalid prefix becomes one replacement character).
std::string utf8_lossy(std::string_view bytes);

// The text without leading and trailing Unicode white space. The input must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// The pieces between runs of Unicode white space joined by single spaces.
std::string collapse_unicode_space(std::string_view text);

}  // namespace korvane::app::map
