#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/shell_open.hpp"

namespace korvane::platform {
namespace {

struct RecordingLauncher final : Launcher {
  bool folder_view_works = true;
  std::vector<std::string> calls;

  std::expected<void, std::error_code> show_folder(const std::filesystem::path& folder) override {
    calls.push_back("show " + folder.string());
    if (!folder_view_works) return std::unexpected(std::make_error_code(std::errc::not_supported));
    return {};
  }
  std::expected<void, std::error_code> open_default(std::string_view target, bool explore) override {
    calls.push_back(std::string(explore ? "explore " : "open ") + std::string(target));
    return {};
  }
};

class ShellOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("korvane-shell-open-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "folder");
    std::ofstream(dir_ / "file.txt") << "x";
    std::filesystem::create_directory_symlink(dir_ / "folder", dir_ / "link");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ShellOpenTest, AddressesAndFilesGoUnchangedToTheDefaultHandler) {
  RecordingLauncher launcher;
  for (const std::string& target : std::vector<std::string>{"https://korvane.app/help", "mailto:support@korvane.app?subject=Hi", "appstream://usbmuxd",
                             (dir_ / "file.txt").string(), (dir_ / "missing").string()}) {
    ASSERT_TRUE(shell_open(target, launcher));
    EXPECT_EQ(launcher.calls.back(), "open " + target);
  }
}

TEST_F(ShellOpenTest, FoldersAndLinksToFoldersOpenInTheFileManager) {
  RecordingLauncher launcher;
  ASSERT_TRUE(shell_open((dir_ / "folder").string(), launcher));
  ASSERT_TRUE(shell_open((dir_ / "link").string(), launcher));
  EXPECT_EQ(launcher.calls, (std::vector<std::string>{"show " + (dir_ / "folder").string(), "show " + (dir_ / "link").string()}));

  launcher.calls.clear();
  launcher.folder_view_works = false;
  ASSERT_TRUE(shell_open((dir_ / "folder").string(), launcher));
  EXPECT_EQ(launcher.calls.back(), "explore " + (dir_ / "folder").string());
}

}  // namespace
}  // namespace korvane::platform
