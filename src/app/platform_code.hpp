#pragma once

#include <string_view>

namespace korvane::app {

// The platform code the support text, the reports and the page use: "linux" on this platform.
inline constexpr std::string_view platform_code = "linux";

}  // namespace korvane::app
