#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

// Temporary files and folders beside what they become: "<name>.tmp-<pid>-<n>-<random>", made by
// whole-file writes, disk-image cache stores and update installs. A run that is killed half-way
// leaves them behind; the next start removes them.
namespace korvane::base::fs {

// A fresh temporary name beside `path` for this process.
std::filesystem::path temporary_beside(const std::filesystem::path& path);

// The process that made the temporary of this file name; none for any other name.
std::optional<pid_t> temporary_owner(std::string_view file_name);

// How deep below each folder the sweep looks.
inline constexpr int leftover_search_depth = 8;

// Removes, below each folder (links are not followed), every temporary whose process no longer
// runs; temporaries of running processes, this one included, stay. Returns how many entries were
// removed. Blocking; a folder that cannot be read is passed over.
std::size_t remove_leftover_temporaries(std::span<const std::filesystem::path> folders);

}  // namespace korvane::base::fs
