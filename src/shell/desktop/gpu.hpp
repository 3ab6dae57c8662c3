#pragma once

#include <filesystem>

namespace korvane::shell::desktop {

// Whether the computer has a GPU for the web view: a DRM render node (renderD*) in `dri_folder`.
// Without one, WebKitGTK's GL is software (Mesa's llvmpipe).
bool gpu_available(const std::filesystem::path& dri_folder = "/dev/dri");

}  // namespace korvane::shell::desktop
