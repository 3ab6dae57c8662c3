#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace korvane::platform {

// One reading of the computer's own position.
struct PositionReading {
  double latitude = 0;
  double longitude = 0;
  double accuracy_m = 0;  // 0 when the service gave none
};

struct PositionFailure {
  enum class Kind {
    denied,       // the location service refuses this application (or is switched off)
    unavailable,  // the service is missing, or failed; `detail` says how
    timeout,      // no reading before the deadline
  };
  Kind kind;
  std::string detail;
};

// The computer's location service. `locate` blocks until a reading arrives, the service fails,
// or the deadline passes, and leaves nothing running behind it: callers run it on a thread of
// its own.
class PositionSource {
 public:
  virtual ~PositionSource() = default;
  virtual std::expected<PositionReading, PositionFailure> locate(std::chrono::steady_clock::time_point deadline) = 0;
};

// GeoClue 2 on the system bus, or on the bus at `bus_address` when one is given.
std::shared_ptr<PositionSource> make_geoclue_position_source(std::string bus_address = {});

}  // namespace korvane::platform
