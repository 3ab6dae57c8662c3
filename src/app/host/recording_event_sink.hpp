#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/event_sink.hpp"

namespace korvane::app {

// Keeps every emitted event, in order, for checks in tests and end-to-end runs.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  void emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(Event{std::string(event), std::string(payload)});
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace korvane::app
