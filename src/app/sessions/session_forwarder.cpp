/*
 * Carries one session's state to the page from a task that holds only a state receiver. Each state
 * seen is counted for usage, marks the phone known at its first ready link, and is emitted as an
 * attached envelope. When the receiver reports no further change, the task records the connected
 * time and emits one detached envelope. A cancelled task returns at its next check without
 * emitting anything.
 */
#include "app/sessions/session_forwarder.hpp"

#include <chrono>

#include <asio/this_coro.hpp>

#include "app/devices/known_devices.hpp"
#include "app/services/neighbours.hpp"
#include "app/sessions/session_usage.hpp"
#include "base/panic.hpp"

namespace korvane::app {
namespace {

using core::session::SessionEnvelope;
using core::session::SessionState;

// Reads the coroutine's cancellation state without waiting; any cancellation type other than none
// counts.
asio::awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Holds only a reader of the state, never a way to send requests, so it does not keep the
// session's request channel open.
asio::awaitable<void> forward(AppHandle app, std::uint64_t epoch, std::string udid,
                              core::session::StateCell::Receiver receiver) {
  // KnownDevices must already be managed when a forwarder runs; its absence is a panic, not a
  // returned error.
  const auto known = app->shared().get<KnownDevices>();
  if (!known) base::panic("state() called before manage() for KnownDevices");
  auto& services = app->services();
  const CountMetric count = [&](std::string_view metric, std::uint64_t amount) {
    services.analytics_count(*app, metric, amount);
  };

  SessionTracker tracker;
  // This flag limits remember() to one call per forwarder, even when the link goes ready again
  // after a reconnect.
  bool remembered = false;
  do {
    if (co_await cancelled()) co_return;
    SessionState state = receiver.borrow_and_mark_seen();
    track_session_analytics(tracker, state, app->clock().mono_now(), count);
    if (!remembered && std::holds_alternative<core::session::link::Ready>(state.link)) {
      known->remember(udid);
      remembered = true;
    }
    // The state is moved into the envelope only after the tracker and the known-device check have
    // read it.
    emit_session_state(*app, SessionEnvelope{true, udid, epoch, std::move(state)});
  } while (co_await receiver.changed());
  // A wait that ended by cancellation is no end of the session: whoever cancelled speaks for it.
  if (co_await cancelled()) co_return;

  // No connected time is recorded for a session that never reached ready. A span under one second
  // records 0.
  if (tracker.connected_since) {
    const auto connected = app->clock().mono_now() - *tracker.connected_since;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(connected).count();
    services.analytics_record_duration(*app, seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0);
  }
  emit_session_state(*app, SessionEnvelope{false, udid, epoch, std::nullopt});
}

}  // namespace

void emit_session_state(Application& app, const SessionEnvelope& envelope) {
  std::string payload;
  payload.reserve(128);
  // Capacity is reserved before serialising, so the JSON is appended into an existing buffer.
  core::session::session_envelope_to_json(envelope, payload);
  app.emit(session_state_event, payload);
}

base::TaskHandle forward_session_state(AppHandle app, std::uint64_t epoch, std::string udid,
                                       core::session::SessionHandle handle) {
  auto& runtime = app->runtime();
  return runtime.spawn(
      [app = std::move(app), epoch, udid = std::move(udid), receiver = handle.watch_state()]() mutable {
        return forward(std::move(app), epoch, std::move(udid), std::move(receiver));
      },
      "session state forwarder");
}

}  // namespace korvane::app
