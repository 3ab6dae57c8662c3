/*
 * Opens the pages the interface may ask for and copies error details to the clipboard. Link names
 * map to addresses built from the build's configured sites. An unknown name, an unconfigured site
 * or a launcher that fails each becomes an AppError with a hint. The hints and the site set are
 * built on first use and kept for the rest of the process.
 */
#include "app/support/support_links.hpp"

#include <algorithm>
#include <array>

#include "app/platform_code.hpp"
#include "base/build_config.hpp"
#include "base/build_info.hpp"

namespace korvane::app::support {
namespace {

// Only these error kinds have an anchor on the support page; open_support refuses any other code.
constexpr std::array<std::string_view, 5> support_codes{"device_gone", "device_error", "tunnel_failed",
                                                        "session_closed", "ddi_mount_failed"};

// Trimming every trailing slash lets a root ending in "/" or "//" join paths that start with "/"
// without doubling it.
std::string without_trailing_slashes(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

// The hints name the maker's site when the build knows it. They are composed once, so the
// error records can point at them like at any other constant text.
struct Hints {
  std::string open_support;
  std::string copy_code;
  std::string find_code;
};

const Hints& hints() {
  // A function-local static, initialised once even when first reached from several threads.
  static const Hints built = [] {
    const std::string site = without_trailing_slashes(base::build_config::website_url);
    // With no site configured, the page is named in words, so the hint still reads as a sentence.
    const std::string page = site.empty() ? "Korvane's support page" : site + "/support";
    return Hints{"Open " + page + " in your browser.", "Copy the code and open " + page + " by hand.",
                 "Open " + page + " in your browser and find the error code."};
  }();
  return built;
}

AppError unknown_link() {
  return AppError{"unknown_link", "That destination isn't one this app opens.", hints().open_support, false};
}
AppError link_unavailable() {
  return AppError{"link_unavailable", "That page couldn't be opened.", hints().open_support, false};
}

}  // namespace

const SupportSites& configured_sites() {
  // Three roots come from the build configuration and may be empty; the developer-documentation
  // root is fixed.
  static const SupportSites sites{without_trailing_slashes(base::build_config::website_url),
                                  without_trailing_slashes(base::build_config::docs_url),
                                  std::string(base::build_config::support_email), "https://developer.apple.com"};
  return sites;
}

std::optional<std::string> link_destination(const SupportSites& sites, std::string_view name) {
  // An empty root yields an empty address rather than a bare path, and open_link reports that as
  // link_unavailable.
  const auto on = [](const std::string& root, std::string_view path) {
    return root.empty() ? std::string() : root + std::string(path);
  };
  if (name == "docs_home") return on(sites.docs, "/");
  if (name == "docs_connection") return on(sites.docs, "/troubleshooting/connection");
  if (name == "docs_routes") return on(sites.docs, "/troubleshooting/routes");
  // The mail link is the mailbox behind a mailto: scheme, and is empty when no mailbox is
  // configured.
  if (name == "support_mail") return sites.mailbox.empty() ? std::string() : "mailto:" + sites.mailbox;
  if (name == "developer_mode_docs") {
    return on(sites.apple_developer, "/documentation/xcode/enabling-developer-mode-on-a-device");
  }
  // A name outside the five known ones gives none, which open_link reports as unknown_link, apart
  // from an empty destination.
  return std::nullopt;
}

std::expected<void, AppError> open_link(const SupportSites& sites, std::string_view name,
                                        platform::Launcher& launcher) {
  const auto destination = link_destination(sites, name);
  if (!destination) return std::unexpected(unknown_link());
  // Not configured in this build: nothing to open.
  if (destination->empty() || !platform::shell_open(*destination, launcher)) {
    return std::unexpected(link_unavailable());
  }
  return {};
}

std::expected<void, AppError> open_support(const SupportSites& sites, std::string_view code,
                                           platform::Launcher& launcher) {
  // The code must match one entry byte for byte; no case folding or trimming is done.
  if (std::ranges::find(support_codes, code) == support_codes.end()) {
    return std::unexpected(AppError{"invalid_support_code", "This error code doesn't have an in-app support link.",
                                    hints().copy_code, false});
  }
  // The code becomes the page fragment, so "tunnel_failed" opens the support page at
  // "#tunnel_failed".
  if (sites.website.empty() || !platform::shell_open(sites.website + "/support#" + std::string(code), launcher)) {
    return std::unexpected(
        AppError{"support_page_unavailable", "The support page couldn't be opened.", hints().find_code, false});
  }
  return {};
}

// An unknown platform code is shown exactly as given.
std::string platform_display_name(std::string_view os) {
  if (os == "windows") return "Windows";
  if (os == "macos") return "macOS";
  if (os == "linux") return "Linux";
  return std::string(os);
}

std::string support_details_text(std::string_view version, std::string_view os, std::string_view kind,
                                 std::string_view message, const std::optional<DeviceDto>& device) {
  // The first line reads "<product> <version> (macOS)" and the second "Error: <message> (<kind>)".
  std::string text = std::string(base::product_name) + " " + std::string(version) + " (" + platform_display_name(os) + ")\nError: " +
                     std::string(message) + " (" + std::string(kind) + ")";
  // The device line is added only when a device is given, as "Device: <model>, iOS <ios>".
  if (device) text += "\nDevice: " + device->model + ", iOS " + device->ios;
  return text;
}

std::expected<void, AppError> copy_support_details(std::string_view kind, std::string_view message,
                                                   const std::optional<DeviceDto>& device,
                                                   platform::Clipboard* clipboard) {
  const std::string text = support_details_text(base::version, platform_code, kind, message, device);
  // A missing clipboard and a failed write both give clipboard_unavailable.
  if (!clipboard || !clipboard->write_text(text)) {
    return std::unexpected(AppError{"clipboard_unavailable", "The support details couldn't be copied.",
                                    "Select the machine code in the fault block and copy it by hand.", false});
  }
  return {};
}

}  // namespace korvane::app::support
