/*
 * Detects runs that ended with neither a clean exit nor a crash record, using an empty "running"
 * marker file. The marker is written at start and removed at a clean exit.
 */
#include "app/diagnostics/crash/run_marker.hpp"

#include "app/diagnostics/crash/crash_files.hpp"
#include "base/fs/files.hpp"

namespace korvane::app::diagnostics::crash {

namespace fs = std::filesystem;

fs::path run_marker(const fs::path& diagnostics_folder) { return diagnostics_folder / "running"; }

void mark_running(const std::optional<fs::path>& diagnostics_folder, bool enabled,
                  const std::function<void()>& count_unclean_exit) {
  if (!diagnostics_folder) return;
  std::error_code error;
  const fs::directory_iterator crashes(crash_folder(*diagnostics_folder), error);
  // Any entry in the crash folder counts as a recorded crash; a folder that cannot be listed
  // counts as none.
  const bool crash_recorded = !error && crashes != fs::directory_iterator();
  const bool marker_left = fs::exists(run_marker(*diagnostics_folder), error);
  // Example: with the marker present, the crash folder empty and consent on, one unclean exit is
  // counted before the marker is rewritten.
  if (marker_left && !crash_recorded && enabled && count_unclean_exit) count_unclean_exit();
  fs::create_directories(*diagnostics_folder, error);
  (void)base::fs::write_atomic(run_marker(*diagnostics_folder), "");
}

void mark_clean_exit(const std::optional<fs::path>& diagnostics_folder, const std::function<void()>& save_counts) {
  // The counts are saved even when there is no diagnostics folder.
  if (save_counts) save_counts();
  if (!diagnostics_folder) return;
  std::error_code ignored;
  fs::remove(run_marker(*diagnostics_folder), ignored);
}

}  // namespace korvane::app::diagnostics::crash
