#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/application.hpp"
#include "app/map/pack_scheme.hpp"
#include "shell/context.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_assets.hpp"

namespace korvane::shell::desktop {

// The page's ground colour (its style sheet's --body-2): the window and the web view show it from
// their first frame, before the page has painted.
inline constexpr const char* page_ground_colour = "#070707";

struct DesktopWindowOptions {
  AssetLookup assets = find_embedded_asset;
  // Where the web view keeps the page's local storage and its caches.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  // A local WebDriver (WebKitWebDriver) may start an automation session and control the window's
  // web view: for benchmarks and tests only.
  bool automation = false;
  // Whether the computer has a graphics processor to composite the web view's layers with
  // (graphics_processor_available()).
  bool gpu_available = true;
};

// The window "main": a WebKitGTK web view showing the page from the "korvane" scheme, with
// pack files on the "pack" scheme, commands through the script-message handler "korvane"
// (answered with {ok, value} or {ok: false, error}), events delivered into the bridge on the
// main thread, the folder dialog and the clipboard. Lives on the GTK main thread.
class DesktopWindow {
 public:
  DesktopWindow(app::AppHandle app, std::shared_ptr<app::map::PackService> packs,
                std::shared_ptr<MainThreadEvents> events, const AppContext& context, DesktopWindowOptions options);
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // Loads the page and shows the window.
  void show();
  // Called once when the user closes the window.
  void on_close(std::function<void()> closed);

  GtkWindow* window() const;
  WebKitWebView* web_view() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvane::shell::desktop
