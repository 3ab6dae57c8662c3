#pragma once

#include <expected>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace korvane::app::diagnostics {

// Creates the file's folder with its missing parents (a failure there is left to the write) and
// writes the file whole and atomically.
std::expected<void, std::error_code> write_whole(const std::filesystem::path& path, std::string_view bytes);

// The file's text, or none when it is missing, unreadable or larger than `max_bytes`.
std::optional<std::string> read_whole(const std::filesystem::path& path, std::size_t max_bytes);

// Deletes the file; a failure is ignored.
void remove_quietly(const std::filesystem::path& path);

}  // namespace korvane::app::diagnostics
