#include "app/sessions/device_watcher.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <asio/this_coro.hpp>

#include "app/services/neighbours.hpp"
#include "app/sessions/session_forwarder.hpp"
#include "app/state/app_state.hpp"
#include "app/state/session_shutdown.hpp"
#include "base/panic.hpp"

namespace korvane::app {
namespace {

using core::device::DeviceRow;
using core::device::Transport;

bool plugged_in(const std::vector<DeviceRow>& rows, const std::string& udid) {
  return std::any_of(rows.begin(), rows.end(),
                     [&](const DeviceRow& row) { return row.udid == udid && row.transport != Transport::network; });
}

// Ends the session of every phone the listing no longer shows over the cable, among those opened
// before the listing started (epoch up to `listed_after`): a phone plugged in and connected
// while a listing that missed it ran keeps its fresh session. Entries are removed by epoch, so a
// newer session of the same phone opened meanwhile stays.
asio::awaitable<void> end_sessions_of_gone_phones(Application& app, AppState& state, const std::vector<DeviceRow>& rows,
                                                  std::uint64_t listed_after) {
  for (const auto& session : state.sessions()) {
    if (session.epoch > listed_after || plugged_in(rows, session.udid)) continue;
    auto entry = state.remove_session(session.epoch);
    if (!entry) continue;
    co_await stop_forwarder(*entry);
    (void)co_await entry->handle.shutdown();
    // Cancelled while the session shut down: the watcher says nothing more.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    emit_session_state(app, core::session::SessionEnvelope{false, entry->udid, entry->epoch, std::nullopt});
  }
}

}  // namespace

asio::awaitable<void> watch_devices(AppHandle app) {
  const auto state = app->shared().get<AppState>();
  if (!state) base::panic("state() called before manage() for AppState");
  std::optional<std::string> last;
  for (;;) {
    const std::uint64_t listed_after = state->last_epoch();
    auto list = co_await app->services().list_devices_with_service(*app);
    std::string text = core::device::device_list_to_json(list);
    if (text != last) {
      state->set_devices(list.devices);
      app->emit(devices_changed_event, text);
      last = std::move(text);
    }
    // A failed listing never ends a session.
    if (!list.error) co_await end_sessions_of_gone_phones(*app, *state, list.devices, listed_after);
    if (!co_await app->clock().sleep_for(device_watch_pause)) co_return;
  }
}

void start_device_watch(const AppHandle& app) {
  const auto state = app->shared().get<AppState>();
  if (!state) base::panic("state() called before manage() for AppState");
  state->set_watch(app->runtime().spawn([app]() { return watch_devices(app); }, "device watcher"));
}

}  // namespace korvane::app
