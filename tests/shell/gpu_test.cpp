/*
 * Checks that gpu_available finds a graphics processor only once the given folder holds a render
 * node, not when the folder is missing or holds just a display card.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/desktop/gpu.hpp"

namespace korvane::shell::desktop {
namespace {

namespace fs = std::filesystem;

TEST(Gpu, IsThereWhenTheDriFolderHasARenderNode) {
  // The process id keeps runs in separate processes from sharing one folder.
  const fs::path dri = fs::temp_directory_path() / ("korvane-gpu-" + std::to_string(getpid()));
  fs::remove_all(dri);
  EXPECT_FALSE(gpu_available(dri)) << "no folder";
  fs::create_directories(dri / "by-path");
  std::ofstream(dri / "card0").put('\n');
  EXPECT_FALSE(gpu_available(dri)) << "a display card without a render node";
  std::ofstream(dri / "renderD128").put('\n');
  EXPECT_TRUE(gpu_available(dri));
  fs::remove_all(dri);
}

}  // namespace
}  // namespace korvane::shell::desktop
