/*
 * Answers the page's two developer-disk-image commands. ddi_path reports the folder the settings'
 * image list would use first, or why there is none, and never rejects. ddi_import checks the
 * chosen path, copies it into the local cache on the blocking pool, replaces the settings' image
 * list with the cache's builds, then wakes sessions waiting for an image. Both commands answer the
 * same {"path","reason"} shape, and each import failure is reported before it rejects.
 */
#include "app/commands/ddi_commands.hpp"

#include <exception>
#include <filesystem>

#include "app/ddi/ddi_cache.hpp"
#include "app/device_errors.hpp"
#include "app/services/neighbours.hpp"
#include "app/sessions/disk_image_waiters.hpp"
#include "base/async/blocking.hpp"
#include "core/ddi/ddi_folder.hpp"
#include "platform/folders.hpp"

namespace korvane::app::commands {
namespace {

namespace fs = std::filesystem;

// The success shape puts the path as a JSON string beside a null reason.
std::string path_answer(const fs::path& folder) {
  std::string out = R"({"path":)";
  out += json_string(folder.string());
  out += R"(,"reason":null})";
  return out;
}

// Each import rejection is reported as a command failure under the name ddi_import, with no
// device, before it becomes the call's error.
CommandResult reject(Application& app, AppError error) {
  app.services().report_command_failure(app, CommandFailureReport{std::nullopt, "import", std::nullopt, "ddi_import", error});
  return std::unexpected(std::move(error));
}

}  // namespace

asio::awaitable<CommandResult> ddi_path(std::shared_ptr<AppState> state) {
  const auto settings = state->config();
  auto folder = core::ddi::ddi_folder(settings.image_folders);
  if (folder) co_return path_answer(*folder);
  std::string out = R"({"path":null,)";
  reason_member_to_json("reason", app::error_reason(folder.error()), out);
  out += "}";
  co_return out;
}

asio::awaitable<CommandResult> ddi_import(AppHandle app, std::shared_ptr<AppState> state, std::string path) {
  const fs::path chosen(path);
  if (!chosen.is_absolute()) {
    co_return reject(*app, AppError{"ddi_import_invalid", "The selected developer disk image path isn't absolute.",
                                    "Choose the folder that contains the Restore folder.", false});
  }
  auto cache = ddi::ddi_cache_dir(platform::local_data_dir());
  if (!cache) co_return reject(*app, std::move(cache.error()));

  // The variable starts as an error so that it exists outside the try block. A normal return from
  // the blocking call always overwrites it.
  std::expected<fs::path, AppError> adopted = std::unexpected(AppError{});
  try {
    adopted = co_await base::run_blocking(app->runtime().blocking_pool(),
                                          [&] { return ddi::adopt_ddi_folder(chosen, *cache); });
  } catch (const std::exception& stopped) {
    co_return reject(*app, AppError{"ddi_import_failed",
                                    std::string("The developer disk image import stopped: ") + stopped.what(),
                                    "Choose the DDI folder again. The previous imported build is still available.", false});
  }
  if (!adopted) co_return reject(*app, std::move(adopted.error()));

  // This runs only after a successful adoption, inside one settings update. The folder list
  // becomes the cache's full build list, not only the chosen folder.
  state->update_config([&](SessionConfig& settings) { settings.image_folders = ddi::cached_ddi_builds(*cache); });
  // This comes after the settings update, so sessions that connect again read the new folder list.
  reconnect_sessions_blocked_on_disk_image(*app, *state);
  co_return path_answer(*adopted);
}

}  // namespace korvane::app::commands
