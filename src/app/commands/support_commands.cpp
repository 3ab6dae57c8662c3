#include "app/commands/support_commands.hpp"

#include "app/support/license_notice.hpp"
#include "app/support/support_links.hpp"
#include "base/async/blocking.hpp"
#include "platform/folders.hpp"

namespace korvane::app::commands {
namespace {

// The shell's launcher when one is registered, else the desktop's own.
platform::Launcher& launcher_of(const AppHandle& app, std::shared_ptr<platform::Launcher>& holder) {
  holder = app->shared().get<platform::Launcher>();
  return holder ? *holder : platform::desktop_launcher();
}

CommandResult null_or_error(const std::expected<void, AppError>& done) {
  if (!done) return std::unexpected(done.error());
  return json_null();
}

}  // namespace

asio::awaitable<CommandResult> open_link(AppHandle app, std::string name) {
  std::shared_ptr<platform::Launcher> holder;
  co_return null_or_error(support::open_link(support::configured_sites(), name, launcher_of(app, holder)));
}

asio::awaitable<CommandResult> open_support(AppHandle app, std::string code) {
  std::shared_ptr<platform::Launcher> holder;
  co_return null_or_error(support::open_support(support::configured_sites(), code, launcher_of(app, holder)));
}

asio::awaitable<CommandResult> copy_support_details(AppHandle app, std::string kind, std::string message,
                                                    std::optional<DeviceDto> device) {
  const auto clipboard = app->shared().get<platform::Clipboard>();
  co_return null_or_error(support::copy_support_details(kind, message, device, clipboard.get()));
}

asio::awaitable<CommandResult> licenses_text(AppHandle app) {
  const auto folder = platform::resource_dir();
  auto read = [&folder] { return support::read_license_notice(folder); };
  auto notice = co_await base::run_blocking(app->runtime().blocking_pool(), std::move(read));
  if (!notice) co_return std::unexpected(notice.error());
  co_return json_string(*notice);
}

}  // namespace korvane::app::commands
