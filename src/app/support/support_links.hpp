#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/argument_types.hpp"
#include "app/error.hpp"
#include "platform/clipboard.hpp"
#include "platform/shell_open.hpp"

namespace korvane::app::support {

// Where help lives. The maker's sites and mailbox are build configuration (empty: not
// configured); Apple's developer site is public.
struct SupportSites {
  std::string website;          // e.g. "https://korvane.example" (no trailing slash)
  std::string docs;             // documentation site root
  std::string mailbox;          // support address, without "mailto:"
  std::string apple_developer;  // Apple's developer site root
};

// The sites this build was configured with. The application uses a registered SupportSites
// in their place when there is one.
const SupportSites& configured_sites();

// The destination of a named link ("docs_home", "support_mail", ...): none for an unknown
// name, an empty text when the destination is not configured in this build.
std::optional<std::string> link_destination(const SupportSites& sites, std::string_view name);

// Opens a named link with the desktop's default handler.
std::expected<void, AppError> open_link(const SupportSites& sites, std::string_view name, platform::Launcher& launcher);

// Opens the support page at the entry for one of the error kinds that end a connection.
std::expected<void, AppError> open_support(const SupportSites& sites, std::string_view code,
                                           platform::Launcher& launcher);

// How a platform code is shown: "Windows", "macOS", "Linux"; others as they are.
std::string platform_display_name(std::string_view os);

// "Korvane {version} ({os})\nError: {message} ({kind})[\nDevice: {model}, iOS {ios}]"
std::string support_details_text(std::string_view version, std::string_view os, std::string_view kind,
                                 std::string_view message, const std::optional<DeviceDto>& device);

// Replaces the clipboard's text with the support details of a failure.
std::expected<void, AppError> copy_support_details(std::string_view kind, std::string_view message,
                                                   const std::optional<DeviceDto>& device,
                                                   platform::Clipboard* clipboard);

}  // namespace korvane::app::support
