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

// How a hard link is made: ::link by default; tests pass a file system's refusal.
using LinkCall = int (*)(const char* existing, const char* name);

// Gives the finished file `temporary` the name `target` unless something of that name exists
// (EEXIST then), so an existing file is never replaced. A hard link when the file system has
// them, else a rename that refuses to replace. `temporary` is gone afterwards either way.
std::error_code place_new_file(const std::filesystem::path& temporary, const std::filesystem::path& target,
                               LinkCall link = nullptr);

// Gives the finished folder `temporary` the name `target` unless something of that name exists
// (EEXIST or ENOTEMPTY then), so a folder appears whole or not at all and an existing one is
// never replaced (where a file system cannot refuse that, an empty one is). `temporary` and what
// it holds are gone afterwards either way.
std::error_code place_new_folder(const std::filesystem::path& temporary, const std::filesystem::path& target);

// Flushes a folder's entries (files created, renamed or removed in it) to disk; errors are not
// reported, as some file systems cannot sync a folder.
void sync_folder(const std::filesystem::path& folder);

// Reads a whole file; files larger than `max_bytes` are refused with EFBIG.
std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path,
                                                     std::size_t max_bytes = std::size_t{1} << 30);

}  // namespace korvane::base::fs
