#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/places/places_clients.hpp"
#include "app/state/session_config.hpp"
#include "base/async/task.hpp"
#include "base/poison_mutex.hpp"
#include "core/device/device_list.hpp"
#include "core/session/handle.hpp"

namespace korvane::app {

// One open session in the shared state.
struct SessionEntry {
  std::string udid;
  core::session::SessionHandle handle;
  // The task that forwards this session's state to the page; not part of handed-out copies.
  base::TaskHandle forwarder;
  // Taken from the application-wide counter when the session opened; unique for the run.
  std::uint64_t epoch = 0;
};

// What the read operations hand out: another way into the same session, never the session.
struct SessionCopy {
  std::string udid;
  std::uint64_t epoch = 0;
  core::session::SessionHandle handle;
};

// The application's shared state, reached from every command and background task. Each
// changeable part sits behind its own mutex, held only for one copy, swap or list edit, so
// work on sessions never waits for work on settings or devices. No operation holds two of the
// mutexes at once. A poisoned mutex is fatal with that part's message.
class AppState {
 public:
  explicit AppState(std::shared_ptr<const places::PlacesClients> places);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const places::PlacesClients& places() const { return *places_; }

  // --- sessions: at most one entry per UDID (compared byte for byte), in insertion order.
  std::vector<SessionCopy> sessions() const;
  std::optional<SessionCopy> session(std::string_view udid) const;
  std::optional<SessionEntry> take_session(std::string_view udid);
  std::vector<SessionEntry> take_sessions();
  // Removes the entry with this epoch only; a newer session of the same phone stays.
  std::optional<SessionEntry> remove_session(std::uint64_t epoch);
  // Appends the entry and returns the earlier entry of the same phone, which the caller must
  // shut down: only the caller can stop a session.
  std::optional<SessionEntry> insert_session(SessionEntry entry);
  // 1 for the first session of the run, then 2, 3, ... across all phones.
  std::uint64_t next_epoch();
  // The epoch of the latest session opened so far; 0 before the first.
  std::uint64_t last_epoch() const;

  // --- settings
  SessionConfig config() const;
  void set_config(SessionConfig config);
  // Reads, changes and stores the settings under one hold of the lock, so that two concurrent
  // changes cannot lose each other. `change` must only edit the value (no waiting, no I/O).
  // Returns the stored result.
  SessionConfig update_config(const std::function<void(SessionConfig&)>& change);

  // --- devices: the last listing.
  std::vector<core::device::DeviceRow> devices() const;
  void set_devices(std::vector<core::device::DeviceRow> devices);

  // --- device watcher: storing a handle, or none, cancels the task it replaces.
  void set_watch(std::optional<base::TaskHandle> task);
  // Whether a watcher runs: a handle is stored and its task has not ended.
  bool watching() const;

 private:
  std::shared_ptr<const places::PlacesClients> places_;
  mutable base::PoisonMutex<std::vector<core::device::DeviceRow>> devices_{"devices mutex poisoned"};
  mutable base::PoisonMutex<std::vector<SessionEntry>> sessions_{"sessions mutex poisoned"};
  mutable base::PoisonMutex<SessionConfig> config_{"config mutex poisoned"};
  std::atomic<std::uint64_t> epoch_{0};
  mutable base::PoisonMutex<std::optional<base::TaskHandle>> watch_{"watch mutex poisoned"};
};

// AppState::new: builds the places clients and every other part at its initial value.
std::shared_ptr<AppState> make_app_state();

}  // namespace korvane::app
