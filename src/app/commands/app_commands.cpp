/*
 * Three commands answer the interface with JSON values: the host platform code, the packs folder
 * path (or null when it is unknown), and the build version.
 */
#include "app/commands/app_commands.hpp"

#include "app/services/neighbours.hpp"
#include "base/build_info.hpp"

namespace korvane::app::commands {

CommandResult host_platform() { return json_string(platform_code); }

CommandResult packs_dir(AppHandle app) {
  const auto folder = app->services().packs_dir(*app);
  if (!folder) return json_null();
  return json_string(folder->native());
}

asio::awaitable<CommandResult> app_version(AppHandle) { co_return json_string(base::version); }

}  // namespace korvane::app::commands
