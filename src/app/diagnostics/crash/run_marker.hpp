#pragma once

#include <filesystem>
#include <functional>
#include <optional>

namespace korvane::app::diagnostics::crash {

// "running" in the diagnostics folder: there from set-up until a clean exit, so finding it at
// the next start (with no crash recorded) means the last run ended without either.
std::filesystem::path run_marker(const std::filesystem::path& diagnostics_folder);

// Set-up: when the marker of the last run is still there and the crash folder holds nothing,
// counts one unclean exit (only while diagnostics are enabled), then writes a fresh marker.
// Nothing happens without a diagnostics folder; failures are ignored.
void mark_running(const std::optional<std::filesystem::path>& diagnostics_folder, bool enabled,
                  const std::function<void()>& count_unclean_exit);

// Exit: saves the daily counts, then deletes the marker (a failure is ignored).
void mark_clean_exit(const std::optional<std::filesystem::path>& diagnostics_folder,
                     const std::function<void()>& save_counts);

}  // namespace korvane::app::diagnostics::crash
