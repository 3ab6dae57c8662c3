/*
 * Resolves the user's home, XDG data and config folders, and the executable's folder. Data and
 * config fall back below home, and home falls back to the temporary directory. For example, with
 * XDG_DATA_HOME unset and HOME=/home/u, data goes to /home/u/.local/share followed by the
 * application identifier.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/build_info.hpp"

namespace korvane::platform {
namespace {

std::filesystem::path home_dir() { return profile_dir().value_or(std::filesystem::temp_directory_path()); }

// XDG base directories must be absolute; relative values are ignored as the standard says.
std::filesystem::path xdg_dir(const char* variable, const char* fallback_below_home) {
  if (const char* value = std::getenv(variable); value && *value == '/') return value;
  return home_dir() / fallback_below_home;
}

}  // namespace

std::optional<std::filesystem::path> profile_dir() {
  // An empty HOME is ignored, and the password database entry for the real user id is tried next.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return std::nullopt;
}

std::filesystem::path local_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share") / std::string(base::app_identifier);
}

std::filesystem::path config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config") / std::string(base::app_identifier); }

std::filesystem::path resource_dir() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // An empty path is returned when /proc/self/exe cannot be read.
  if (error) return {};
  return executable.parent_path();
}

}  // namespace korvane::platform
