#pragma once

#include <filesystem>
#include <string_view>

namespace korvane::shell::desktop {

// Whether OpenGL on this computer runs on a graphics processor: a kernel render node
// (`dri/renderD*`) or NVIDIA's control device exists under `devices`, and Mesa is not told to
// draw in software (`LIBGL_ALWAYS_SOFTWARE`, given as `always_software`). Without one, every GL
// surface is rasterised on the CPU by an emulated GPU.
bool graphics_processor_available(const std::filesystem::path& devices, std::string_view always_software);

// The same for this process: /dev and its environment.
bool graphics_processor_available();

}  // namespace korvane::shell::desktop
