#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/error.hpp"

namespace korvane::app {
class Application;
}

// Installing the device service the phones are reached through (usbmuxd) with PackageKit, with
// its progress shown to the page, and the help page as the fallback.
namespace korvane::app::support {

// The percentage a line of installer output shows: the digits right before its last "%"
// (capped at 100), else "<value> <unit> / <value> <unit>" with units B, KB, MB and GB; none
// when it shows neither.
std::optional<std::uint32_t> progress_of_line(std::string_view line);

// Turns the installer's output, read by read, into progress values: lines end at a carriage
// return or a line feed, and a read gives at most one value, the last one that changed.
class ProgressParser {
 public:
  std::optional<std::uint32_t> feed(std::span<const char> chunk);

 private:
  std::string pending_;
  std::optional<std::uint32_t> recorded_;
};

enum class InstallOutcome { installed, restart, fall_back };

// What PackageKit's exit code means: 0 installed, 5 (nothing to do: already installed)
// installed, anything else fall back.
InstallOutcome outcome_of_exit(int code);

// Runs PackageKit at `pkcon` to install usbmuxd, sending "apple-devices://progress" events as
// its output shows progress. Blocking: run it on the blocking pool.
InstallOutcome install_with_packagekit(Application& app, const std::filesystem::path& pkcon);

// The one failure of the installation commands: the help page could not be opened.
AppError help_page_unavailable();

}  // namespace korvane::app::support
