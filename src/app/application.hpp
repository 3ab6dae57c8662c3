#pragma once

#include <memory>
#include <string_view>

#include "app/event_sink.hpp"
#include "app/shared_registry.hpp"
#include "base/async/runtime.hpp"
#include "base/clock.hpp"

namespace korvane::app {

class NeighbourServices;

// The handle of the running application that commands, the set-up hook and background tasks
// are given: the shared objects, the async runtime, the clock, the neighbouring subsystems and
// the event emitter. Created once per run and shared by everything that needs it.
class Application {
 public:
  Application(base::Runtime& runtime, NeighbourServices& services, std::shared_ptr<EventSink> events,
              std::shared_ptr<base::Clock> clock = base::system_clock())
      : runtime_(runtime), services_(services), events_(std::move(events)), clock_(std::move(clock)) {}
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  SharedRegistry& shared() { return shared_; }
  base::Runtime& runtime() { return runtime_; }
  NeighbourServices& services() { return services_; }
  // What the background tasks and the commands' deadlines wait on.
  base::Clock& clock() { return *clock_; }
  // The same clock, for objects that keep it.
  std::shared_ptr<base::Clock> clock_handle() const { return clock_; }

  // Sends a named event with a JSON payload to the interface; a failure is ignored.
  void emit(std::string_view event, std::string_view payload) {
    if (events_) events_->emit(event, payload);
  }

 private:
  base::Runtime& runtime_;
  NeighbourServices& services_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<base::Clock> clock_;
  SharedRegistry shared_;
};

using AppHandle = std::shared_ptr<Application>;

}  // namespace korvane::app
