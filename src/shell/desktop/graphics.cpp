/*
 * Decides whether GL runs on hardware: an environment override forcing software wins, then the
 * nvidiactl device, then a DRM render node.
 */
#include "shell/desktop/graphics.hpp"

#include <cstdlib>
#include <system_error>

namespace korvane::shell::desktop {

bool graphics_processor_available(const std::filesystem::path& devices, std::string_view always_software) {
  // Any value other than empty, "0" or "false", such as "1" or "true", forces the software answer.
  if (!always_software.empty() && always_software != "0" && always_software != "false") return false;
  std::error_code error;
  if (std::filesystem::exists(devices / "nvidiactl", error)) return true;
  // Errors end the scan quietly, so a missing dri folder means no render node.
  for (std::filesystem::directory_iterator entry(devices / "dri", error), end; !error && entry != end; entry.increment(error)) {
    if (entry->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

bool graphics_processor_available() {
  const char* always_software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  return graphics_processor_available("/dev", always_software != nullptr ? always_software : "");
}

}  // namespace korvane::shell::desktop
