/*
 * Starts the application host, then the browser shell on the default main context, prints the
 * shell's address and runs a GLib main loop until SIGINT or SIGTERM quits it. Teardown removes the
 * signal sources, destroys the shell and only then exits the host.
 */
#include "shell/browser/run_browser.hpp"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "app/host/app_host.hpp"
#include "app/host/standard_neighbours.hpp"
#include "base/log/log.hpp"
#include "platform/child_process.hpp"
#include "shell/browser/browser_shell.hpp"

namespace korvane::shell::browser {

int run_browser_shell(const AppContext& context, const StartBrowser& start) {
  // A burst of local connections meets the shell's own bound first; the programs it starts get
  // the limit back.
  platform::raise_descriptor_limit();
  GMainContext* main_context = g_main_context_default();
  auto events = std::make_shared<MainThreadEvents>(main_context);
  // The subsystems around the shell are placeholders until their issues land.
  app::StandardNeighbours neighbours;
  app::AppHost host(neighbours, {.events = events});
  host.start();

  // The host has already started, so a failed shell start still calls host.exit() before returning
  // 1.
  auto shell = BrowserShell::start(host.app(), std::make_shared<app::map::PackService>(), events, context,
                                   BrowserShellOptions{.port = start.port, .test_hooks = start.test_hooks});
  if (!shell) {
    std::fprintf(stderr, "korvane: %s\n", shell.error().c_str());
    host.exit();
    return 1;
  }
  // Flushed at once so a program reading a pipe sees the address without waiting for buffered
  // output.
  std::printf("%s\n", (*shell)->address().c_str());
  std::fflush(stdout);

  GMainLoop* loop = g_main_loop_new(main_context, FALSE);
  const auto stop = +[](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    // The signal source is kept and removed explicitly after the loop returns.
    return G_SOURCE_CONTINUE;
  };
  const guint interrupt = g_unix_signal_add(SIGINT, stop, loop);
  const guint terminate = g_unix_signal_add(SIGTERM, stop, loop);
  g_main_loop_run(loop);
  KLOG(info, "korvane_app", "Korvane stopping");
  g_source_remove(interrupt);
  g_source_remove(terminate);
  g_main_loop_unref(loop);

  // The shell is destroyed before the host it serves exits.
  shell->reset();
  host.exit();
  return 0;
}

}  // namespace korvane::shell::browser
