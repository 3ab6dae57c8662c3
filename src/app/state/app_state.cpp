/*
 * Implements the shared state's accessors. Each one locks a single PoisonMutex guard, copies,
 * swaps or edits the guarded value, and releases the guard when it leaves scope. Session lookups
 * hand out SessionCopy values, while take, remove and insert move whole entries out to the caller,
 * who must stop them. Replaced settings, device lists and watcher handles are swapped out under
 * the lock and are released or cancelled only after it.
 */
#include "app/state/app_state.hpp"

#include <algorithm>

namespace korvane::app {
namespace {

// The forwarder task is left out, so a copy gives no way to cancel the session's forwarding.
SessionCopy copy_of(const SessionEntry& entry) { return SessionCopy{entry.udid, entry.epoch, entry.handle}; }

template <typename Predicate>
std::optional<SessionEntry> remove_first(std::vector<SessionEntry>& entries, Predicate matches) {
  // Moves the first match out and erases it, keeping the order of the remaining entries. Nothing
  // matching gives none and leaves the list untouched.
  const auto found = std::find_if(entries.begin(), entries.end(), matches);
  if (found == entries.end()) return std::nullopt;
  SessionEntry removed = std::move(*found);
  entries.erase(found);
  return removed;
}

}  // namespace

AppState::AppState(std::shared_ptr<const places::PlacesClients> places) : places_(std::move(places)) {}

std::vector<SessionCopy> AppState::sessions() const {
  auto entries = sessions_.lock();
  std::vector<SessionCopy> copies;
  copies.reserve(entries->size());
  for (const auto& entry : *entries) copies.push_back(copy_of(entry));
  return copies;
}

std::optional<SessionCopy> AppState::session(std::string_view udid) const {
  auto entries = sessions_.lock();
  for (const auto& entry : *entries) {
    if (entry.udid == udid) return copy_of(entry);
  }
  return std::nullopt;
}

std::optional<SessionEntry> AppState::take_session(std::string_view udid) {
  auto entries = sessions_.lock();
  return remove_first(*entries, [&](const SessionEntry& entry) { return entry.udid == udid; });
}

std::vector<SessionEntry> AppState::take_sessions() {
  auto entries = sessions_.lock();
  // Leaves the list empty and gives the caller every entry in insertion order.
  return std::exchange(*entries, {});
}

std::optional<SessionEntry> AppState::remove_session(std::uint64_t epoch) {
  auto entries = sessions_.lock();
  return remove_first(*entries, [&](const SessionEntry& entry) { return entry.epoch == epoch; });
}

std::optional<SessionEntry> AppState::insert_session(SessionEntry entry) {
  auto entries = sessions_.lock();
  // The earlier entry for the same UDID is removed before the append, so the one-per-UDID rule
  // holds and the new entry goes to the end.
  auto replaced = remove_first(*entries, [&](const SessionEntry& held) { return held.udid == entry.udid; });
  entries->push_back(std::move(entry));
  return replaced;
}

// fetch_add returns the value before the add, so adding one gives the value now stored. From 0,
// the first call stores and returns 1, which last_epoch then reports. Relaxed order keeps each
// value unique but orders no other memory.
std::uint64_t AppState::next_epoch() { return epoch_.fetch_add(1, std::memory_order_relaxed) + 1; }

std::uint64_t AppState::last_epoch() const { return epoch_.load(std::memory_order_relaxed); }

SessionConfig AppState::config() const { return *config_.lock(); }

void AppState::set_config(SessionConfig config) {
  SessionConfig replaced;
  {
    auto stored = config_.lock();
    replaced = std::exchange(*stored, std::move(config));
  }
  // The replaced settings (and any shared object only they held) are released here, outside
  // the lock.
}

SessionConfig AppState::update_config(const std::function<void(SessionConfig&)>& change) {
  auto stored = config_.lock();
  // change runs while the lock is held, so any slow work inside it blocks every other read or
  // write of the settings.
  change(*stored);
  return *stored;
}

std::vector<core::device::DeviceRow> AppState::devices() const { return *devices_.lock(); }

void AppState::set_devices(std::vector<core::device::DeviceRow> devices) {
  std::vector<core::device::DeviceRow> replaced;
  {
    auto stored = devices_.lock();
    // The old list is destroyed when the function returns, after the guard has been released.
    replaced = std::exchange(*stored, std::move(devices));
  }
}

void AppState::set_watch(std::optional<base::TaskHandle> task) {
  std::optional<base::TaskHandle> replaced;
  {
    auto stored = watch_.lock();
    replaced = std::exchange(*stored, std::move(task));
  }
  // The replaced watcher is cancelled after the lock is released, and only when one was stored.
  if (replaced) replaced->cancel();
}

bool AppState::watching() const {
  auto stored = watch_.lock();
  // A stored handle whose task has ended counts as not watching.
  return stored->has_value() && !(*stored)->finished();
}

std::shared_ptr<AppState> make_app_state() {
  return std::make_shared<AppState>(std::make_shared<const places::PlacesClients>(places::PlacesClients::options_from_environment()));
}

}  // namespace korvane::app
