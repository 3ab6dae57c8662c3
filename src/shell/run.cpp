#include "shell/run.hpp"

#include <csignal>
#include <cstring>
#include <iostream>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "app/host/app_host.hpp"
#include "app/services/placeholder_neighbours.hpp"
#include "base/build_info.hpp"
#include "base/log/log.hpp"
#include "base/panic.hpp"
#include "shell/context.hpp"
#include "shell/invoke.hpp"

namespace korvane::shell {

int run(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "invoke") == 0) return run_invoke(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << base::product_name << ' ' << base::version << '\n';
      return 0;
    }
  }
  base::mark_main_thread();
  base::log::init_logging();
  KLOG(info, "korvane_app", "Korvane starting", {"version", base::version});

  const AppContext context = build_app_context_on_large_stack();
  KLOG(debug, "korvane_app", "application context built", {"identifier", context.identifier});

  // The subsystems around the shell are placeholders until their issues land.
  app::PlaceholderNeighbours neighbours;
  app::AppHost host(neighbours, {});
  host.start();

  // Until the desktop window exists the main thread waits for an interrupt, which stands for
  // closing the window.
  asio::io_context main_loop;
  asio::signal_set signals(main_loop, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int signal) {
    KLOG(info, "korvane_app", "Korvane stopping", {"signal", signal});
    main_loop.stop();
  });
  main_loop.run();
  host.exit();
  return 0;
}

}  // namespace korvane::shell
