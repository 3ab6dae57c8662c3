#include "shell/run.hpp"

#include <csignal>
#include <cstring>
#include <iostream>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "base/build_info.hpp"
#include "base/log/log.hpp"
#include "base/panic.hpp"
#include "shell/context.hpp"

namespace korvane::shell {

int run(int argc, char** argv) {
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

  // Until the desktop window exists the main thread waits for an interrupt.
  asio::io_context main_loop;
  asio::signal_set signals(main_loop, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code&, int signal) {
    KLOG(info, "korvane_app", "Korvane stopping", {"signal", signal});
    main_loop.stop();
  });
  main_loop.run();
  return 0;
}

}  // namespace korvane::shell
