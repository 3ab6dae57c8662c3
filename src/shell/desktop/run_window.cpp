#include "shell/desktop/run_window.hpp"

#include <glib-unix.h>

#include <csignal>
#include <utility>

#include "app/diagnostics/facts/computer_facts.hpp"
#include "app/host/app_host.hpp"
#include "app/host/standard_neighbours.hpp"
#include "base/log/log.hpp"
#include "platform/folders.hpp"
#include "shell/desktop/desktop_window.hpp"
#include "shell/desktop/graphics.hpp"

namespace korvane::shell::desktop {
namespace {

// Runs `work` with the environment variable `name` set to `value` when `wanted` and the user has
// not set it, and takes it away again afterwards, so that the programs Korvane starts later do not
// inherit it. Answers what `work` answers.
template <typename Work>
auto with_environment_default(bool wanted, const char* name, const char* value, Work&& work) {
  const bool set_here = wanted && g_getenv(name) == nullptr;
  if (set_here) g_setenv(name, value, TRUE);
  auto result = std::forward<Work>(work)();
  if (set_here) g_unsetenv(name);
  return result;
}

}  // namespace

bool display_available() {
  // Without a graphics processor the web view draws without GPU compositing and the window needs
  // no GL of its own; GDK would still load the CPU's GL emulation at start-up to choose its
  // visuals, a tenth of a second before the window can open.
  return with_environment_default(!graphics_processor_available(), "GDK_GL", "disable",
                                  [] { return gtk_init_check(nullptr, nullptr) != FALSE; });
}

int run_window(const AppContext& context, const StartWindow& start) {
  g_set_prgname(context.identifier.c_str());
  g_set_application_name(context.product_name.c_str());
  auto events = std::make_shared<MainThreadEvents>(g_main_context_default());
  // The subsystems around the shell are placeholders until their issues land.
  app::StandardNeighbours neighbours;
  app::AppHost host(neighbours, {.events = events});
  // Diagnostics describe the computer with the web view's version as it runs, not as built.
  app::diagnostics::facts::provide_webview_version(std::to_string(webkit_get_major_version()) + "." +
                                                   std::to_string(webkit_get_minor_version()) + "." +
                                                   std::to_string(webkit_get_micro_version()));

  const auto data_dir = platform::local_data_dir();
  const bool gpu_available = graphics_processor_available();
  // Without a GPU the web view paints without compositing (the window sets that policy). Told so
  // before its web context exists, WebKit also leaves out the GL set-up that compositing needs,
  // ahead of starting the page's process; the hint lasts until that process has started.
  auto window = with_environment_default(!gpu_available, "WEBKIT_DISABLE_COMPOSITING_MODE", "1", [&] {
    auto built = std::make_unique<DesktopWindow>(
        host.app(), std::make_shared<app::map::PackService>(), events, context,
        DesktopWindowOptions{.data_dir = data_dir / "webview",
                             .cache_dir = std::filesystem::path(g_get_user_cache_dir()) / context.identifier / "webview",
                             .automation = start.automation,
                             .gpu_available = gpu_available});
    built->on_close([] { gtk_main_quit(); });
    // The window exists before the set-up hook runs, and the page loads after it.
    host.start();
    built->show();
    return built;
  });

  const auto stop = +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
  };
  const guint interrupt = g_unix_signal_add(SIGINT, stop, nullptr);
  const guint terminate = g_unix_signal_add(SIGTERM, stop, nullptr);
  gtk_main();
  KLOG(info, "korvane_app", "Korvane stopping");
  g_source_remove(interrupt);
  g_source_remove(terminate);

  window.reset();
  host.exit();
  return 0;
}

}  // namespace korvane::shell::desktop
