/*
 * Answers the page's help and support commands: opening help and support destinations, copying
 * support details, installing the device service, and reporting which services this build reaches.
 * The launcher and support sites are looked up in the application's shared objects, with the
 * desktop launcher and this build's configured sites as fallbacks. A shared_ptr holder keeps each
 * looked-up object alive while its reference is in use. Work that may block runs on the runtime's
 * blocking pool: the PackageKit install, the clipboard copy and reading the license notice.
 */
#include "app/commands/support_commands.hpp"

#include <cstdlib>

#include "app/ddi/ddi_download.hpp"
#include "app/devices/device_lister.hpp"
#include "app/diagnostics/sending/account_service.hpp"
#include "app/services/neighbours.hpp"
#include "app/support/apple_devices.hpp"
#include "app/support/license_notice.hpp"
#include "app/support/support_links.hpp"
#include "app/updates/updater.hpp"
#include "base/async/blocking.hpp"
#include "platform/folders.hpp"
#include "platform/package_install.hpp"

namespace korvane::app::commands {
namespace {

// The shell's launcher when one is registered, else the desktop's own.
platform::Launcher& launcher_of(const AppHandle& app, std::shared_ptr<platform::Launcher>& holder) {
  // The returned reference may point into holder, so the caller's holder must outlive every use of
  // it.
  holder = app->shared().get<platform::Launcher>();
  return holder ? *holder : platform::desktop_launcher();
}

// The sites the application was given (tests give their own), else those of this build.
const support::SupportSites& sites_of(const AppHandle& app, std::shared_ptr<support::SupportSites>& holder) {
  holder = app->shared().get<support::SupportSites>();
  return holder ? *holder : support::configured_sites();
}

CommandResult null_or_error(const std::expected<void, AppError>& done) {
  if (!done) return std::unexpected(done.error());
  return json_null();
}

// Opens the help page on installing the device service; a failure is reported and rejects.
CommandResult open_install_help(const AppHandle& app, std::string_view command, std::string_view answer) {
  std::shared_ptr<platform::Launcher> holder;
  std::shared_ptr<support::SupportSites> sites;
  const auto page = support::link_destination(sites_of(app, sites), "docs_connection");
  // A missing or empty destination is treated like a failed shell open. Both are reported as a
  // "service" command failure under the command's name, and then the command rejects.
  if (page && !page->empty() && platform::shell_open(*page, launcher_of(app, holder))) return json_string(answer);
  auto error = support::help_page_unavailable();
  app->services().report_command_failure(*app, CommandFailureReport{std::nullopt, "service", std::nullopt, command, error});
  return std::unexpected(std::move(error));
}

}  // namespace

asio::awaitable<CommandResult> install_apple_devices(AppHandle app) {
  // An unset PATH is passed on as an empty search path.
  const char* path = std::getenv("PATH");
  const auto pkcon = platform::find_program(platform::packagekit_program, path ? path : "");
  if (pkcon) {
    // The lambda captures by reference; the coroutine stays suspended at the co_await until it
    // returns, so app and pkcon outlive it.
    auto install = [&app, &pkcon] { return support::install_with_packagekit(*app, *pkcon); };
    const auto outcome = co_await base::run_blocking(app->runtime().blocking_pool(), std::move(install));
    if (outcome == support::InstallOutcome::installed) {
      // After a successful install, the device lister's service forgets its earlier check so the
      // next look sees the new service; with no lister registered this step is skipped.
      if (const auto lister = app->shared().get<devices::DeviceLister>()) lister->service().forget_check();
      co_return json_string("installed");
    }
    if (outcome == support::InstallOutcome::restart) co_return json_string("restart");
  }
  // Reached when PackageKit is not found, and for any outcome other than installed or restart.
  co_return open_install_help(app, "install_apple_devices", "store");
}

asio::awaitable<CommandResult> open_apple_devices(AppHandle app) {
  // The help page's answer string is empty here and unused; success answers null.
  auto opened = open_install_help(app, "open_apple_devices", "");
  if (!opened) co_return opened;
  co_return json_null();
}

asio::awaitable<CommandResult> open_link(AppHandle app, std::string name) {
  std::shared_ptr<platform::Launcher> holder;
  std::shared_ptr<support::SupportSites> sites;
  co_return null_or_error(support::open_link(sites_of(app, sites), name, launcher_of(app, holder)));
}

asio::awaitable<CommandResult> open_support(AppHandle app, std::string code) {
  std::shared_ptr<platform::Launcher> holder;
  std::shared_ptr<support::SupportSites> sites;
  co_return null_or_error(support::open_support(sites_of(app, sites), code, launcher_of(app, holder)));
}

asio::awaitable<CommandResult> copy_support_details(AppHandle app, std::string kind, std::string message,
                                                    std::optional<DeviceDto> device) {
  // The clipboard is null when none is registered, and is passed on as a raw pointer.
  const auto clipboard = app->shared().get<platform::Clipboard>();
  // A clipboard may wait for its owner's word (the browser shell's page): on the blocking pool,
  // the wait holds up no task.
  auto copy = [&] { return support::copy_support_details(kind, message, device, clipboard.get()); };
  co_return null_or_error(co_await base::run_blocking(app->runtime().blocking_pool(), std::move(copy)));
}

// Each entry is true only when its setting is present. Updates needs a registered updater whose
// set_up succeeds; an empty feedback base URL, mailbox or website reads as false. ordered_json
// keeps the keys in the written order.
asio::awaitable<CommandResult> services_configured(AppHandle app) {
  std::shared_ptr<support::SupportSites> holder;
  const support::SupportSites& sites = sites_of(app, holder);
  const auto updater = app->shared().get<updates::Updater>();
  nlohmann::ordered_json services = nlohmann::ordered_json::object();
  services["disk_images"] = ddi::download_configured();
  services["updates"] = updater != nullptr && updater->set_up().has_value();
  services["feedback"] = !diagnostics::sending::account_service_of(*app).base_url.empty();
  services["support_mail"] = !sites.mailbox.empty();
  services["support_site"] = !sites.website.empty();
  co_return json_text(services);
}

// The notice is read from the platform resource folder on the blocking pool; a read failure
// rejects with the reader's error record.
asio::awaitable<CommandResult> licenses_text(AppHandle app) {
  const auto folder = platform::resource_dir();
  auto read = [&folder] { return support::read_license_notice(folder); };
  auto notice = co_await base::run_blocking(app->runtime().blocking_pool(), std::move(read));
  if (!notice) co_return std::unexpected(notice.error());
  co_return json_string(*notice);
}

}  // namespace korvane::app::commands
