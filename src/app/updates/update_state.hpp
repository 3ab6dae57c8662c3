#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app/updates/update_status.hpp"
#include "app/updates/updater.hpp"
#include "base/async/async_mutex.hpp"

namespace korvane::app {
class Application;
}

namespace korvane::app::updates {

// A downloaded and verified package waiting to be installed.
struct StagedUpdate {
  UpdateDescriptor update;
  std::string package;
};

// The update machinery's shared state, registered at start-up for the whole run: the current
// record, the staged update and the lock that lets one check run at a time. The record and
// the slot share one mutex, held only to copy, replace or take.
class UpdateState {
 public:
  UpdateStatus current() const;
  void store(UpdateStatus status);
  // Sets the stored record's `downloaded` (and `total`, when known) and answers a copy.
  UpdateStatus record_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total);

  bool has_staged() const;
  // Takes the staged update out, leaving the slot empty.
  std::optional<StagedUpdate> take_staged();
  // Puts an update in the slot, dropping the one held before.
  void stage(StagedUpdate staged);

  // Held by a check from before it looks at the slot until it has published its last record.
  base::AsyncMutex& check_lock() { return check_lock_; }

 private:
  mutable std::mutex mutex_;
  UpdateStatus status_;
  std::optional<StagedUpdate> staged_;
  base::AsyncMutex check_lock_;
};

// Stores the record (when UpdateState is registered), then emits it; answers it.
UpdateStatus publish_update_state(Application& app, UpdateStatus status);
// Sends "update://state" with the record; a failure is ignored.
void emit_update_state(Application& app, const UpdateStatus& status);
// The stored record, or the start-up record when UpdateState is not registered.
UpdateStatus current_update_state(Application& app);
// The record of a found update: "downloading", nothing received yet, checked now.
UpdateStatus new_update_state(Application& app, const UpdateDescriptor& update, UpdateTrigger trigger);

// Unix seconds of the application's clock; none when it reads earlier than 1970.
std::optional<std::uint64_t> unix_now(Application& app);

}  // namespace korvane::app::updates
