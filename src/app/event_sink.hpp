#pragma once

#include <string>
#include <string_view>

namespace korvane::app {

// Where named events ("session://state", "devices://changed", ...) go: the desktop shell's
// windows, the browser shell's sockets, or a recorder in tests. Emitting may fail; callers
// ignore that.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `payload` is one JSON text.
  virtual void emit(std::string_view event, std::string_view payload) = 0;
};

}  // namespace korvane::app
