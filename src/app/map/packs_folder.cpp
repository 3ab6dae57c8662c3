/*
 * Finds the packs folder and classifies the files in it. The folder comes from KORVANE_PACKS_DIR
 * or the platform config folder. Files are recognised by extension, and names of the form
 * "world-overview-<build>.pmtiles" count as overview packs. installed_overview_pack picks the
 * overview pack with the highest build under compare_builds, and list_region_packs returns every
 * other .pmtiles file, newest first. A directory error during a scan ends it with whatever was
 * found so far.
 */
#include "app/map/packs_folder.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "platform/folders.hpp"

namespace korvane::app::map {
namespace {

constexpr std::string_view kPackExtension = "pmtiles";
constexpr std::string_view kOverviewPrefix = "world-overview-";
// A build is at most 32 characters of lowercase letters, digits and '-'.
constexpr std::size_t kMaxOverviewBuild = 32;

bool is_build_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

std::optional<std::filesystem::path> packs_dir_from(const char* packs_dir_variable,
                                                    std::optional<std::filesystem::path> config_dir) {
  // An unset, empty or non-UTF-8 variable falls back to "<config>/packs"; with no config folder
  // there is no packs folder.
  if (packs_dir_variable && *packs_dir_variable && base::is_valid_utf8(packs_dir_variable))
    return std::filesystem::path(packs_dir_variable);
  if (!config_dir) return std::nullopt;
  return *config_dir / "packs";
}

std::optional<std::filesystem::path> packs_dir() {
  return packs_dir_from(std::getenv("KORVANE_PACKS_DIR"), platform::config_dir());
}

std::string packs_dir_json(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return "null";
  std::string out;
  base::json::append_string(out, folder->string());
  return out;
}

void create_packs_dir(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return;
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  if (!error) {
    std::error_code ignored;
    // A path that still is not a directory after creation is reported as not_a_directory. Failures
    // are only logged.
    if (!std::filesystem::is_directory(*folder, ignored)) error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error)
    KLOG(warn, "korvane_app::packs", "could not create packs dir", {"path", folder->string()},
         {"error", error.message()});
}

// The extension is the text after the last dot of the file name. "a.tar.pmtiles" gives "pmtiles",
// "a." gives an empty extension, and "..", ".hidden" or a name without a dot give nothing.
std::optional<std::string> file_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string> overview_build_of(const std::filesystem::path& path) {
  if (file_extension(path) != kPackExtension) return std::nullopt;
  const std::string name = path.filename().string();
  // Cuts off the extension and its dot, so "world-overview-7.pmtiles" leaves "world-overview-7".
  const std::string_view stem = std::string_view(name).substr(0, name.size() - kPackExtension.size() - 1);
  if (!stem.starts_with(kOverviewPrefix)) return std::nullopt;
  const std::string_view build = stem.substr(kOverviewPrefix.size());
  if (build.empty() || build.size() > kMaxOverviewBuild || !std::ranges::all_of(build, is_build_char))
    return std::nullopt;
  return std::string(build);
}

// Natural order: digit runs compare as numbers, with leading zeros dropped and the longer run
// larger; other bytes compare as unsigned. For example, "2024-9" is less than "2024-10", because 9
// has fewer digits than 10.
int compare_builds(std::string_view a, std::string_view b) {
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t end_a = i;
      std::size_t end_b = j;
      while (end_a < a.size() && is_digit(a[end_a])) ++end_a;
      while (end_b < b.size() && is_digit(b[end_b])) ++end_b;
      std::string_view run_a = a.substr(i, end_a - i);
      std::string_view run_b = b.substr(j, end_b - j);
      while (run_a.size() > 1 && run_a.front() == '0') run_a.remove_prefix(1);
      while (run_b.size() > 1 && run_b.front() == '0') run_b.remove_prefix(1);
      if (run_a.size() != run_b.size()) return run_a.size() < run_b.size() ? -1 : 1;
      if (const int order = run_a.compare(run_b); order != 0) return order < 0 ? -1 : 1;
      i = end_a;
      j = end_b;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  // A build that is a prefix of the other is smaller: "abc" is less than "abc-1".
  if (i < a.size() || j < b.size()) return i < a.size() ? 1 : -1;
  // "7" and "007" are numerically equal, so plain string order decides: "007" is less than "7".
  // The result is 0 only for identical text, so the pick does not depend on directory order.
  return a == b ? 0 : (a < b ? -1 : 1);  // equal values written with different leading zeros
}

std::optional<std::filesystem::path> installed_overview_pack(const std::filesystem::path& packs_folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(packs_folder, error);
  if (error) return std::nullopt;
  std::optional<std::pair<std::string, std::filesystem::path>> best;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    auto build = overview_build_of(it->path());
    if (build && (!best || compare_builds(*build, best->first) > 0)) best.emplace(std::move(*build), it->path());
  }
  if (!best) return std::nullopt;
  return best->second;
}

// Returns the non-overview .pmtiles files, sorted by latest modification first with ties ordered
// by path.
std::vector<std::filesystem::path> list_region_packs(const std::filesystem::path& packs_folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(packs_folder, error);
  if (error) return {};
  struct Listed {
    std::filesystem::file_time_type modified;
    std::filesystem::path path;
  };
  std::vector<Listed> listed;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const auto& path = it->path();
    if (file_extension(path) != kPackExtension || overview_build_of(path)) continue;
    std::error_code time_error;
    auto modified = it->last_write_time(time_error);
    // A file whose time cannot be read gets the system clock's epoch, so it sorts after files with
    // readable later times.
    if (time_error) modified = std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point{});
    listed.push_back({modified, path});
  }
  std::ranges::sort(listed, [](const Listed& a, const Listed& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.path < b.path;
  });
  std::vector<std::filesystem::path> paths;
  paths.reserve(listed.size());
  for (auto& entry : listed) paths.push_back(std::move(entry.path));
  return paths;
}

}  // namespace korvane::app::map
