#pragma once

#include <string_view>

namespace korvane::base {

// Fixed at build time; every part of the program that reports a version uses these.
inline constexpr std::string_view product_name = "Korvane";
inline constexpr std::string_view version = "0.3.5";
inline constexpr std::string_view app_identifier = "com.korvane.desktop";
inline constexpr std::string_view user_agent = "Korvane/0.3.5";

}  // namespace korvane::base
