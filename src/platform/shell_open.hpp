#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace korvane::platform {

// What the desktop offers for opening things; the desktop implementation uses GIO, tests
// record the calls.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Shows a folder in a file-manager window with the folder itself selected.
  virtual std::expected<void, std::error_code> show_folder(const std::filesystem::path& folder) = 0;
  // Hands the target to its default handler; `explore` asks for a file-manager window.
  virtual std::expected<void, std::error_code> open_default(std::string_view target, bool explore) = 0;
};

Launcher& desktop_launcher();

// Opens a web or mail address, a file or a folder with the user's default handler. A folder
// (links followed) is shown in the file manager; when that fails it is opened with the explore
// fallback. Anything else is passed on unchanged. Reports the error and logs nothing.
std::expected<void, std::error_code> shell_open(std::string_view target, Launcher& launcher);
std::expected<void, std::error_code> shell_open(std::string_view target);

}  // namespace korvane::platform
