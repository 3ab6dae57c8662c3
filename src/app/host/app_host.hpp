#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "app/application.hpp"
#include "app/dispatch/call.hpp"
#include "app/setup/setup.hpp"
#include "base/async/runtime.hpp"

namespace korvane::app {

class NeighbourServices;

// Hosts one run of the application without caring which shell shows it: the async runtime,
// the application handle, the shared objects, the set-up hook and the exit steps. The desktop
// shell, the `invoke` entry and the tests all drive commands through it.
class AppHost {
 public:
  struct Options {
    unsigned workers = base::Runtime::default_workers();
    unsigned blocking_threads = 4;
    std::shared_ptr<EventSink> events;  // none: events are dropped
    std::shared_ptr<base::Clock> clock = base::system_clock();
  };

  AppHost(NeighbourServices& services, Options options);
  ~AppHost();
  AppHost(const AppHost&) = delete;
  AppHost& operator=(const AppHost&) = delete;

  const AppHandle& app() const { return app_; }

  // Registers the shared objects and runs the set-up hook.
  void start();

  // Calls a command as the page does and waits for its answer. A name the program does not
  // know is rejected with "Command {} not found"; a command that has not answered within
  // `timeout` gives a rejection saying so.
  Answer call(std::string_view name, Payload arguments,
              std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // The exit event's steps.
  void exit(const ExitOptions& options = {});

 private:
  base::Runtime runtime_;
  AppHandle app_;
};

}  // namespace korvane::app
