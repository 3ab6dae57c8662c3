/*
 * Reports a GPU when any entry named renderD… exists in `dri_folder`. An unreadable or missing
 * folder answers false.
 */
#include "shell/desktop/gpu.hpp"

#include <system_error>

namespace korvane::shell::desktop {

bool gpu_available(const std::filesystem::path& dri_folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator entry(dri_folder, error), end; !error && entry != end; entry.increment(error)) {
    if (entry->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

}  // namespace korvane::shell::desktop
