#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/diagnostics/crash/crash_record.hpp"

namespace korvane::app::diagnostics::crash {

// How many crash files the folder keeps; older ones are deleted when collected.
inline constexpr std::size_t max_crash_files = 5;
// Larger files are not crash files of ours.
inline constexpr std::size_t max_crash_file_read_bytes = 1 << 20;

// "crashes" in the diagnostics folder.
std::filesystem::path crash_folder(const std::filesystem::path& diagnostics_folder);

// "<at_unix>-<8 lower-case hex digits>.json": name order is age order.
std::string crash_file_name(std::uint64_t at_unix, std::uint32_t random);

// Writes a crash file under a name that is not taken yet (creating the folder); false when the
// name is taken or the write failed.
bool write_new_crash_file(const std::filesystem::path& folder, const std::string& name, const std::string& text);

// The crash files of the folder in name order, the newest five: older ones are deleted, as is
// every ".json" file that does not parse; one that cannot be read is left and skipped. A folder
// that cannot be listed gives none.
std::vector<std::pair<std::filesystem::path, CrashFile>> collect_crash_files(const std::filesystem::path& folder);

// Reads one crash file: none when it cannot be read (left in place); the file is deleted when it
// does not parse.
std::optional<CrashFile> read_crash_file(const std::filesystem::path& path);

}  // namespace korvane::app::diagnostics::crash
