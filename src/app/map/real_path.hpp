#pragma once

#include <filesystem>
#include <optional>

namespace korvane::app::map {

// The final absolute path of an existing file or folder, every link followed; nothing when it
// does not exist or cannot be reached. One path walk in the kernel instead of one per
// component, so it stays cheap when every tile request resolves its pack.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path);

}  // namespace korvane::app::map
