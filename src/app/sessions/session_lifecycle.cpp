/*
 * Opens, closes and describes the sessions held in AppState. Opening shuts down any earlier
 * session of the phone, opens the wire connection, starts the session and its forwarder, and
 * stores the entry. Closing takes entries out of the state and builds their detached envelopes
 * before shutting them down. The read helpers walk state.sessions() in its order, and
 * envelopes_to_json serialises a list for the page.
 */
#include "app/sessions/session_lifecycle.hpp"

#include <variant>

#include "app/device_errors.hpp"
#include "app/devices/multiplexer.hpp"
#include "app/services/neighbours.hpp"
#include "app/sessions/session_forwarder.hpp"
#include "app/sessions/session_start.hpp"
#include "app/state/session_shutdown.hpp"
#include "core/wire/open_device.hpp"

namespace korvane::app {

using core::session::SessionEnvelope;

asio::awaitable<std::expected<SessionEnvelope, AppError>> open_session(AppHandle app, std::shared_ptr<AppState> state,
                                                                      std::string udid) {
  // The earlier session is taken out and fully shut down before the phone is opened again, so it
  // is gone before the new one starts.
  if (auto earlier = state->take_session(udid)) co_await shutdown_session(std::move(*earlier));

  // Arguments are named values: g++ 12 destroys a temporary built inside a co_await twice.
  auto address = multiplexer_address();
  auto phone = co_await core::wire::open_device(std::move(address), udid);
  if (!phone) {
    app->services().report_connect_failure(*app, ConnectFailureReport{udid, "session_open", phone.error()});
    co_return std::unexpected(app::error_reason(phone.error()));
  }

  // Nothing waits from here until the entry is stored.
  const std::uint64_t epoch = state->next_epoch();
  SessionConfig config = state->config();
  config.failure_hook = app->services().connect_hook(*app, udid);
  auto handle = start_phone_session(*app, std::move(*phone), udid, std::move(config));
  auto forwarder = forward_session_state(app, epoch, udid, handle);
  // This state, read right after the start, is what the caller receives. The forwarder emits its
  // own envelopes separately.
  core::session::SessionState started = handle.session_state();
  // The lookup runs before the new entry is stored, so only another session's fixed location can
  // be handed on. The handover runs detached and its result is dropped.
  if (const auto location = current_quick_location(*state)) {
    app->runtime().spawn(
        [handle, coordinate = *location]() mutable -> asio::awaitable<void> {
          (void)co_await handle.set_location(coordinate);
        },
        "location take-over");
  }
  SessionEntry entry{udid, handle, std::move(forwarder), epoch};
  co_await store_session(*state, std::move(entry));
  co_return SessionEnvelope{true, std::move(udid), epoch, std::move(started)};
}

// Entries leave the state before any await, so later lookups no longer find them while they shut
// down. A UDID with no session yields an empty list.
asio::awaitable<std::vector<SessionEnvelope>> close_sessions(AppState& state, std::optional<std::string> udid) {
  std::vector<SessionEntry> taken;
  if (!udid) {
    taken = state.take_sessions();
  } else if (auto entry = state.take_session(*udid)) {
    taken.push_back(std::move(*entry));
  }
  std::vector<SessionEnvelope> closed;
  closed.reserve(taken.size());
  // The envelopes are built from the entries before those entries are moved into the shutdown.
  for (const auto& entry : taken) closed.push_back(SessionEnvelope{false, entry.udid, entry.epoch, std::nullopt});
  co_await shutdown_sessions(std::move(taken));
  co_return closed;
}

std::vector<SessionEnvelope> snapshot_sessions(const AppState& state) {
  std::vector<SessionEnvelope> envelopes;
  for (auto& session : state.sessions()) {
    envelopes.push_back(SessionEnvelope{true, std::move(session.udid), session.epoch, session.handle.session_state()});
  }
  return envelopes;
}

// The first match in list order wins; sessions in any other live mode are skipped.
std::optional<core::Coordinate> current_quick_location(const AppState& state) {
  for (const auto& session : state.sessions()) {
    const auto current = session.handle.session_state();
    if (const auto* quick = std::get_if<core::session::live::Quick>(&current.live)) return quick->coordinate;
  }
  return std::nullopt;
}

// Each envelope is appended straight into out, with a comma before every element after the first.
// An empty list gives "[]".
std::string envelopes_to_json(const std::vector<SessionEnvelope>& envelopes) {
  std::string out = "[";
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    if (i > 0) out += ',';
    core::session::session_envelope_to_json(envelopes[i], out);
  }
  out += ']';
  return out;
}

}  // namespace korvane::app
