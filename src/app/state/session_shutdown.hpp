#pragma once

#include <vector>

#include <asio/awaitable.hpp>

#include "app/state/app_state.hpp"

namespace korvane::app {

// Stops one removed session: cancels its state forwarder and waits until it has ended (so no
// envelope of the session can follow whatever the caller says of it next), then sends the
// shutdown request and waits for the session to confirm.
asio::awaitable<void> shutdown_session(SessionEntry entry);

// Cancels the session's state forwarder and waits until it has ended.
asio::awaitable<void> stop_forwarder(const SessionEntry& entry);

// Shuts the sessions down side by side and waits for all of them.
asio::awaitable<void> shutdown_sessions(std::vector<SessionEntry> entries);

// Stores a newly opened session and shuts down the entry it replaces, if any. Two opens of
// the same phone racing each other therefore never leave a session running without an entry.
asio::awaitable<void> store_session(AppState& state, SessionEntry entry);

}  // namespace korvane::app
