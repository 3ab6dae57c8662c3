/*
 * Runs one application over a runtime and answers commands synchronously. The runtime is
 * constructed before the shared application handle that is given it. A call blocks on a promise
 * that the command's reply fills.
 */
#include "app/host/app_host.hpp"

#include <future>

#include "app/dispatch/command_result.hpp"
#include "app/dispatch/dispatcher.hpp"

namespace korvane::app {

AppHost::AppHost(NeighbourServices& services, Options options)
    : runtime_(options.workers, options.blocking_threads),
      app_(std::make_shared<Application>(runtime_, services, std::move(options.events), std::move(options.clock))) {}

// Runs before either member is destroyed, so the runtime stops while the application handle is
// still alive.
AppHost::~AppHost() { runtime_.shutdown(); }

void AppHost::start() {
  register_shared_objects(*app_);
  setup(*app_);
}

Answer AppHost::call(std::string_view name, Payload arguments, std::chrono::milliseconds timeout) const {
  // Shared with the reply, so a reply that arrives after a timeout still has a live promise to
  // fill.
  auto answered = std::make_shared<std::promise<Answer>>();
  auto answer = answered->get_future();
  dispatch_call(app_, Call{std::string(name), std::move(arguments),
                           Reply([answered](Answer a) { answered->set_value(std::move(a)); })});
  // On timeout the later answer goes into the orphaned promise and is dropped.
  if (answer.wait_for(timeout) != std::future_status::ready) {
    return Answer{false, json_string("The command did not answer in time.")};
  }
  return answer.get();
}

void AppHost::exit(const ExitOptions& options) { on_run_event(*app_, RunEvent::exit, options); }

}  // namespace korvane::app
