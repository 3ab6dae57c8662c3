#include "core/session/state_cell.hpp"

namespace korvane::core::session {

// GCC 12 reports the variant inside the moved initial state as maybe uninitialised once the
// cell's construction is inlined; every alternative is initialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
StateCell new_state_cell() { return StateCell{SessionState{}}; }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void StateWriter::publish_link(LinkState link) {
  std::lock_guard lock(mutex_);
  current_.link = std::move(link);
  cell_.publish(current_);
}

void StateWriter::publish_live(LiveState live, std::optional<RouteStatus> suspended) {
  std::lock_guard lock(mutex_);
  current_.live = std::move(live);
  current_.suspended = std::move(suspended);
  cell_.publish(current_);
}

SessionState StateWriter::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace korvane::core::session
