/*
 * Names, writes, reads and prunes the files of the crash folder. Writers get a name built from a
 * timestamp and a random number, and never write over a taken name. Readers collect the files in
 * name order, delete the oldest beyond the limit, and delete those that do not parse.
 */
#include "app/diagnostics/crash/crash_files.hpp"

#include <algorithm>
#include <cstdio>

#include "base/fs/files.hpp"

namespace korvane::app::diagnostics::crash {

namespace fs = std::filesystem;

fs::path crash_folder(const fs::path& diagnostics_folder) { return diagnostics_folder / "crashes"; }

std::string crash_file_name(std::uint64_t at_unix, std::uint32_t random) {
  char hex[9];
  // Example: at_unix 42 with random 255 gives "42-000000ff.json".
  std::snprintf(hex, sizeof hex, "%08x", random);
  return std::to_string(at_unix) + "-" + hex + ".json";
}

bool write_new_crash_file(const fs::path& folder, const std::string& name, const std::string& text) {
  std::error_code error;
  fs::create_directories(folder, error);
  const auto path = folder / name;
  // A failed existence check also returns false, so no write is tried.
  if (fs::exists(path, error) || error) return false;  // never over an existing crash
  return base::fs::write_atomic(path, text).has_value();
}

std::optional<CrashFile> read_crash_file(const fs::path& path) {
  const auto text = base::fs::read_all(path, max_crash_file_read_bytes);
  if (!text) return std::nullopt;
  auto file = parse_crash_file(*text);
  if (!file) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return std::nullopt;
  }
  return std::move(*file);
}

std::vector<std::pair<fs::path, CrashFile>> collect_crash_files(const fs::path& folder) {
  std::vector<fs::path> paths;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const auto& path = it->path();
    const auto name = path.filename().string();
    const auto dot = name.rfind('.');
    // Only names with a non-empty stem and a "json" extension count, so a file named just ".json"
    // is skipped.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    paths.push_back(path);
  }
  std::ranges::sort(paths);
  // The lowest names come first: with seven files, the first two are deleted before any is read.
  while (paths.size() > max_crash_files) {
    std::error_code ignored;
    fs::remove(paths.front(), ignored);
    paths.erase(paths.begin());
  }
  std::vector<std::pair<fs::path, CrashFile>> files;
  for (const auto& path : paths) {
    if (auto file = read_crash_file(path)) files.emplace_back(path, std::move(*file));
  }
  return files;
}

}  // namespace korvane::app::diagnostics::crash
