/*
 * Chooses what the program does from its command line. Invoke, help, version and usage errors
 * return before any logging or start-up. The browser shell logs to standard error and starts at
 * once. The desktop shell first loads its window module and checks for a display, and only then
 * installs the default logging and builds the context. start_up is shared by both shells: it logs
 * the start message, clears temporaries left by an interrupted run, then builds the context.
 */
#include "shell/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <vector>

#include "base/build_info.hpp"
#include "base/fs/temporaries.hpp"
#include "base/log/log.hpp"
#include "base/panic.hpp"
#include "platform/folders.hpp"
#include "shell/browser/run_browser.hpp"
#include "shell/command_line.hpp"
#include "shell/context.hpp"
#include "shell/invoke.hpp"
#include "shell/window_module.hpp"

namespace korvane::shell {
namespace {

constexpr int exit_usage = 2;

// The browser shell's first line of standard output is its address, so its log goes to
// standard error.
void init_logging_to_stderr() {
  const auto config = base::log::config_from_env(std::getenv("KORVANE_LOG"), std::getenv("NO_COLOR"));
  // A logger that cannot be installed panics instead of running without a log.
  if (!base::log::install(config, [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
      }))
    base::panic("failed to set global default subscriber");
}

AppContext start_up() {
  KLOG(info, "korvane_app", "Korvane starting", {"version", base::version});
  // What an earlier run that was killed half-way through a write left behind.
  const std::filesystem::path own_folders[] = {platform::local_data_dir(), platform::config_dir()};
  if (const auto removed = base::fs::remove_leftover_temporaries(own_folders)) {
    KLOG(info, "korvane_app", "removed temporary files of an earlier run", {"count", removed});
  }
  AppContext context = build_app_context_on_large_stack();
  KLOG(debug, "korvane_app", "application context built", {"identifier", context.identifier});
  return context;
}

}  // namespace

int run(int argc, char** argv) {
  // Skips argv[0] when there is one; std::min keeps argc 0 from pointing past the end. "korvane
  // --browser" gives the single argument "--browser".
  const std::vector<std::string_view> arguments(argv + std::min(argc, 1), argv + argc);
  const StartMode mode = parse_command_line(arguments);

  if (std::holds_alternative<StartInvoke>(mode)) return run_invoke(argc, argv);
  if (std::holds_alternative<ShowHelp>(mode)) {
    std::cout << usage_text();
    return EXIT_SUCCESS;
  }
  if (std::holds_alternative<ShowVersion>(mode)) {
    std::cout << base::product_name << ' ' << base::version << '\n';
    return EXIT_SUCCESS;
  }
  if (const auto* error = std::get_if<UsageError>(&mode)) {
    std::cerr << "korvane: " << error->message << '\n';
    return exit_usage;
  }

  base::mark_main_thread();
  if (const auto* browser = std::get_if<StartBrowser>(&mode)) {
    init_logging_to_stderr();
    return browser::run_browser_shell(start_up(), *browser);
  }
  // The module and the display are checked before logging and start-up, so a machine without them
  // fails fast, with a hint toward --browser and no context built.
  const auto window = load_window_module();
  if (!window) {
    std::cerr << "korvane: the desktop window could not be loaded (" << window.error()
              << "); reinstall Korvane, or run `korvane --browser` to use a web browser instead\n";
    return EXIT_FAILURE;
  }
  if (!(*window)->display_available()) {
    std::cerr << "korvane: no display to open the window on; run `korvane --browser` to use a web browser instead\n";
    return EXIT_FAILURE;
  }
  base::log::init_logging();
  // Every other mode handled above has returned; std::get throws bad_variant_access if mode holds
  // anything but StartWindow.
  return (*window)->run_window(start_up(), std::get<StartWindow>(mode));
}

}  // namespace korvane::shell
