/*
 * Guards the update record and the staged package with one mutex. Each accessor locks it only to
 * copy, replace or take a value, so callers get copies and never references into the shared state.
 * The free functions connect that state to the application's event channel and clock.
 */
#include "app/updates/update_state.hpp"

#include "app/application.hpp"

namespace korvane::app::updates {

UpdateStatus UpdateState::current() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void UpdateState::store(UpdateStatus status) {
  std::lock_guard lock(mutex_);
  status_ = std::move(status);
}

UpdateStatus UpdateState::record_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  std::lock_guard lock(mutex_);
  status_.downloaded = downloaded;
  // An unknown announced length leaves any earlier total in place.
  if (total) status_.total = total;
  return status_;
}

bool UpdateState::has_staged() const {
  std::lock_guard lock(mutex_);
  return staged_.has_value();
}

std::optional<StagedUpdate> UpdateState::take_staged() {
  std::lock_guard lock(mutex_);
  // exchange hands out the package and empties the slot under one lock, so two callers cannot both
  // take it.
  return std::exchange(staged_, std::nullopt);
}

void UpdateState::stage(StagedUpdate staged) {
  std::lock_guard lock(mutex_);
  staged_ = std::move(staged);
}

UpdateStatus publish_update_state(Application& app, UpdateStatus status) {
  // The record is stored before it is emitted, so a page that reads the state on hearing the event
  // gets this record or a later one.
  if (const auto state = app.shared().get<UpdateState>()) state->store(status);
  emit_update_state(app, status);
  return status;
}

void emit_update_state(Application& app, const UpdateStatus& status) {
  app.emit("update://state", write_update_status_json(status));
}

UpdateStatus current_update_state(Application& app) {
  const auto state = app.shared().get<UpdateState>();
  return state ? state->current() : UpdateStatus{};
}

UpdateStatus new_update_state(Application& app, const UpdateDescriptor& update, UpdateTrigger trigger) {
  UpdateStatus status;
  status.state = UpdatePhase::downloading;
  status.trigger = trigger;
  status.version = update.version;
  status.notes = update.notes;
  status.checked_at = unix_now(app);
  return status;
}

std::optional<std::uint64_t> unix_now(Application& app) {
  const auto seconds = app.clock().unix_seconds();
  // A clock before 1970 gives no time rather than a wrapped, huge number.
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

}  // namespace korvane::app::updates
