#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::base {

// The non-empty components of a relative path written by an outside source, split at both
// "/" and "\" (manifests and indexes may come from either kind of system).
inline std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find_first_of("/\\", start);
    const auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// "C:..." and the like: a drive-qualified path, never relative to anything of ours.
inline bool has_drive_prefix(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

}  // namespace korvane::base
