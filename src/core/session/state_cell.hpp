#pragma once

#include <mutex>
#include <optional>

#include "base/async/watch.hpp"
#include "core/session/state.hpp"

namespace korvane::core::session {

// The session's published state: one value that the session task rewrites part by part and any
// number of readers copy or wait on. Publishing never waits for readers, and publishing the same
// value again still counts as a change.
using StateCell = base::Watch<SessionState>;

// A cell holding a new session's state: connecting / developer_mode, idle, nothing suspended.
StateCell new_state_cell();

// The one writing end of a session's cell. The preparation pipeline publishes its stages through
// the session task's writer; closing it (or dropping it) marks the cell closed for its readers.
class StateWriter {
 public:
  explicit StateWriter(StateCell cell) : cell_(std::move(cell)), current_(cell_.current()) {}
  ~StateWriter() { close(); }
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Replaces the link; live and suspended stay.
  void publish_link(LinkState link);
  void publish_connecting(ConnectStage stage) { publish_link(link::Connecting{stage}); }
  // Replaces live and suspended together; the link stays.
  void publish_live(LiveState live, std::optional<RouteStatus> suspended);
  void close() { cell_.close(); }

  SessionState current() const;

 private:
  mutable std::mutex mutex_;
  StateCell cell_;
  SessionState current_;
};

}  // namespace korvane::core::session
