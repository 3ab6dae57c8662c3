/*
 * Checks graphics_processor_available against a table of device layouts and LIBGL_ALWAYS_SOFTWARE
 * values. Each layout is built as files under a fresh temporary root, checked, then removed, so no
 * case sees the files of another.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/desktop/graphics.hpp"

namespace korvane::shell::desktop {
namespace {

TEST(GraphicsProcessor, FoundFromRenderNodesAndNvidiaUnlessSoftwareIsForced) {
  struct Case {
    std::vector<std::string> devices;
    // The value passed as LIBGL_ALWAYS_SOFTWARE: in the table, "1" and "true" turn a render node
    // into false, while "0", "false" and empty leave it counted.
    const char* always_software;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{}, "", false},                                  // a virtual machine or a bare X server
      {{"dri/card0"}, "", false},                      // a display controller without rendering
      {{"dri/card0", "dri/renderD128"}, "", true},     // Mesa's drivers, Intel, AMD
      {{"nvidiactl"}, "", true},                       // NVIDIA's own driver
      {{"dri/renderD128"}, "1", false},                // Mesa told to draw in software
      {{"dri/renderD128"}, "true", false},
      {{"dri/renderD128"}, "0", true},
      {{"dri/renderD128"}, "false", true},
  };
  for (const auto& [devices, always_software, expected] : cases) {
    // The same root is removed and rebuilt for every case, which keeps an earlier case's devices
    // out of the next.
    const auto root = std::filesystem::temp_directory_path() / ("korvane-graphics-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    for (const auto& device : devices) {
      // Nested names such as dri/card0 need their folder made first.
      std::filesystem::create_directories((root / device).parent_path());
      // Each device is an ordinary file with one zero byte in it.
      std::ofstream(root / device).put('\0');
    }
    EXPECT_EQ(graphics_processor_available(root, always_software), expected)
        << devices.size() << " devices, LIBGL_ALWAYS_SOFTWARE=" << always_software;
    std::filesystem::remove_all(root);
  }
}

}  // namespace
}  // namespace korvane::shell::desktop
