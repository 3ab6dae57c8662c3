#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/error.hpp"

namespace korvane::app::support {

// The notice of the open-source components that ship with the application, installed beside
// the executable.
inline constexpr const char* license_notice_file = "THIRD-PARTY.md";

// The whole notice from `folder`, read again on every call; a missing folder, a missing or
// unreadable file, or text that is not UTF-8 is "licenses_unavailable".
std::expected<std::string, AppError> read_license_notice(const std::filesystem::path& folder);

}  // namespace korvane::app::support
