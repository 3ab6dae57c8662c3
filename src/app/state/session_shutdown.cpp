/*
 * Stops sessions as asio coroutines. Each shutdown first ends the session's forwarder and then
 * asks the session itself to shut down. Several sessions become separate spawned tasks on the
 * caller's executor, and store_session sends any replaced entry down the same path.
 */
#include "app/state/session_shutdown.hpp"

#include <asio/this_coro.hpp>

#include "base/async/task.hpp"

namespace korvane::app {

asio::awaitable<void> shutdown_session(SessionEntry entry) {
  co_await stop_forwarder(entry);
  co_await entry.handle.shutdown();
}

asio::awaitable<void> stop_forwarder(const SessionEntry& entry) {
  entry.forwarder.cancel();
  co_await entry.forwarder.join();
}

asio::awaitable<void> shutdown_sessions(std::vector<SessionEntry> entries) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<base::TaskHandle> shutdowns;
  shutdowns.reserve(entries.size());
  for (auto& entry : entries) {
    // Each entry moves into its own task, so the vector is left holding moved-from entries.
    shutdowns.push_back(base::spawn(
        executor, [entry = std::move(entry)]() mutable { return shutdown_session(std::move(entry)); },
        "session shutdown"));
  }
  // Every task is spawned before the first join, so the total wait follows the slowest shutdown,
  // not the sum of all of them.
  for (const auto& shutdown : shutdowns) co_await shutdown.join();
}

asio::awaitable<void> store_session(AppState& state, SessionEntry entry) {
  // The replaced session is shut down only after the new entry is stored.
  if (auto replaced = state.insert_session(std::move(entry))) co_await shutdown_session(std::move(*replaced));
}

}  // namespace korvane::app
