/*
 * Opens targets through GIO and the session D-Bus. shell_open treats a target as a local folder
 * only when it has no URI scheme and is a directory (links followed); such a folder first goes to
 * the launcher's show_folder, falling back to open_default with explore set. Every other target
 * goes straight to open_default. DesktopLauncher turns paths into file URIs with uri_for, picks a
 * handler by URI scheme or else by what the URI names, and launches it; GLib errors become
 * std::error_code through error_from, which also frees them.
 */
#include "platform/shell_open.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <memory>
#include <string>

#include "platform/child_process.hpp"

namespace korvane::platform {
namespace {

// Takes ownership of `error` and frees it. A null error and any GIO code not mapped below both
// become io_error.
std::error_code error_from(GError* error) {
  if (!error) return std::make_error_code(std::errc::io_error);
  std::error_code code = std::make_error_code(std::errc::io_error);
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_NOT_FOUND: code = std::make_error_code(std::errc::no_such_file_or_directory); break;
      case G_IO_ERROR_PERMISSION_DENIED: code = std::make_error_code(std::errc::permission_denied); break;
      case G_IO_ERROR_NOT_SUPPORTED: code = std::make_error_code(std::errc::not_supported); break;
      default: break;
    }
  }
  g_error_free(error);
  return code;
}

// A URI scheme is a letter followed by letters, digits, '+', '-' or '.', then ':'.
bool has_uri_scheme(std::string_view target) {
  const auto colon = target.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;  // "C:" style drive letters are not schemes
  if (!g_ascii_isalpha(target[0])) return false;
  // Example: "mailto:x" checks m, a, i, l, t, o and is accepted; "my file:x" fails at the space
  // and is treated as a path.
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = target[i];
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Targets with a scheme pass through unchanged; anything else becomes a file URI built by GIO from
// the path. If GIO returns no URI, the raw text is used instead.
std::string uri_for(std::string_view target) {
  if (has_uri_scheme(target)) return std::string(target);
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(std::string(target).c_str()),
                                                         g_object_unref);
  std::unique_ptr<char, decltype(&g_free)> uri(g_file_get_uri(file.get()), g_free);
  return uri ? std::string(uri.get()) : std::string(target);
}

class DesktopLauncher final : public Launcher {
 public:
  std::expected<void, std::error_code> show_folder(const std::filesystem::path& folder) override {
    GError* error = nullptr;
    // Synchronous connection to the session bus; the unique_ptr releases it on every return path.
    std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error),
                                                                     g_object_unref);
    if (!bus) return std::unexpected(error_from(error));
    const std::string uri = uri_for(folder.string());
    const char* uris[] = {uri.c_str(), nullptr};
    // Calls ShowItems on the FileManager1 service with the one-item URI list and an empty second
    // string ("(^ass)"), waiting at most 5000 ms. A missing service or a timeout comes back as an
    // error, which shell_open answers with the open_default fallback.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) return std::unexpected(error_from(error));
    g_variant_unref(reply);
    return {};
  }

  std::expected<void, std::error_code> open_default(std::string_view target, bool /*explore*/) override {
    // A folder's default handler is the file manager, which is what exploring it means here.
    std::string uri = uri_for(target);
    GError* error = nullptr;
    std::unique_ptr<GAppInfo, decltype(&g_object_unref)> handler(default_handler(uri, &error), g_object_unref);
    if (!handler) return std::unexpected(error_from(error));
    // A one-item GList on the stack that borrows the buffer of `uri`, so `uri` must stay alive
    // until the launch calls below have returned.
    GList uris{uri.data(), nullptr, nullptr};
    // A program of its own gets the limits this process was started with.
    const bool launched =
        G_IS_DESKTOP_APP_INFO(handler.get())
            ? g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(handler.get()), &uris, nullptr,
                                                        G_SPAWN_SEARCH_PATH, restore_started_limits_in_child, nullptr,
                                                        nullptr, nullptr, &error)
            : g_app_info_launch_uris(handler.get(), &uris, nullptr, &error);
    // Either launch call returns false on failure and sets `error`, which error_from converts and
    // frees.
    if (!launched) return std::unexpected(error_from(error));
    return {};
  }

 private:
  // The program the desktop opens `uri` with: the handler of its scheme, else of what it names.
  static GAppInfo* default_handler(const std::string& uri, GError** error) {
    // g_uri_parse_scheme returns null when the text has no valid scheme. A scheme with no
    // registered default handler falls through to asking GIO about the file the URI names, and
    // that query reports its own failure into `error`.
    std::unique_ptr<char, decltype(&g_free)> scheme(g_uri_parse_scheme(uri.c_str()), g_free);
    if (scheme && *scheme != '\0') {
      if (GAppInfo* handler = g_app_info_get_default_for_uri_scheme(scheme.get())) return handler;
    }
    std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_uri(uri.c_str()), g_object_unref);
    return g_file_query_default_handler(file.get(), nullptr, error);
  }
};

}  // namespace

// One launcher for the whole process, created on first use; initialising a function-local static
// is thread-safe in C++.
Launcher& desktop_launcher() {
  static DesktopLauncher launcher;
  return launcher;
}

std::expected<void, std::error_code> shell_open(std::string_view target, Launcher& launcher) {
  std::error_code ec;
  const std::filesystem::path path(target);
  // A target with a scheme is never treated as a folder. is_directory follows links and, given
  // `ec`, reports failure instead of throwing, so a missing or unreadable path counts as not a
  // folder.
  const bool is_folder = !has_uri_scheme(target) && std::filesystem::is_directory(path, ec);
  if (!is_folder) return launcher.open_default(target, false);

  // show_folder gets an absolute path so its URI does not depend on the working directory. If
  // absolute() fails or show_folder reports an error, the original target text goes to
  // open_default with explore set to true.
  const auto absolute = std::filesystem::absolute(path, ec);
  if (!ec && !absolute.empty() && launcher.show_folder(absolute)) return {};
  return launcher.open_default(target, true);
}

std::expected<void, std::error_code> shell_open(std::string_view target) { return shell_open(target, desktop_launcher()); }

}  // namespace korvane::platform
