#pragma once

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/application.hpp"
#include "app/dispatch/argument_types.hpp"
#include "app/dispatch/command_result.hpp"

namespace korvane::app::commands {

// Help destinations and support details. Each answers null or one error record, and keeps
// nothing; failures go back to the page only.
asio::awaitable<CommandResult> open_link(AppHandle app, std::string name);
asio::awaitable<CommandResult> open_support(AppHandle app, std::string code);
asio::awaitable<CommandResult> copy_support_details(AppHandle app, std::string kind, std::string message,
                                                    std::optional<DeviceDto> device);

// Installs the device service with PackageKit, answering "installed" or "restart", or opens
// the help page when PackageKit is missing or does not succeed ("store").
asio::awaitable<CommandResult> install_apple_devices(AppHandle app);
// Opens the help page on installing the device service.
asio::awaitable<CommandResult> open_apple_devices(AppHandle app);

// Which of the maker's services this build reaches, so that the page says what it does instead
// of promising what it lacks: {"disk_images", "updates", "feedback", "support_mail",
// "support_site"}, each true or false.
asio::awaitable<CommandResult> services_configured(AppHandle app);

// The open-source notice shipped beside the executable, as Markdown text.
asio::awaitable<CommandResult> licenses_text(AppHandle app);

}  // namespace korvane::app::commands
