#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace korvane::base::fs {

// Writes the whole file atomically: a temporary file in the same folder, flushed to disk, then
// renamed over the target. Readers see the old content or the new, never a mix.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file; files larger than `max_bytes` are refused with EFBIG.
std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path,
                                                     std::size_t max_bytes = std::size_t{1} << 30);

}  // namespace korvane::base::fs
