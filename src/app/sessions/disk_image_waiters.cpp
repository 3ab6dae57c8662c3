/*
 * Finds the sessions whose link is blocked for one of four disk-image reasons and asks each one to
 * reconnect on a detached runtime task. The caller only gets a count of the requests and never
 * waits for any outcome.
 */
#include "app/sessions/disk_image_waiters.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <variant>

#include "base/log/log.hpp"

namespace korvane::app {

// Only the reason's kind string is matched. A Blocked link with any other kind, or a link in any
// other state, gives false.
bool blocked_on_disk_image(const core::session::SessionState& state) {
  static constexpr std::array<std::string_view, 4> disk_image_kinds = {"ddi_not_found", "ddi_unreadable",
                                                                       "ddi_download_failed", "ddi_download_rejected"};
  const auto* blocked = std::get_if<core::session::link::Blocked>(&state.link);
  return blocked != nullptr && std::ranges::find(disk_image_kinds, blocked->reason.kind) != disk_image_kinds.end();
}

std::size_t reconnect_sessions_blocked_on_disk_image(Application& app, const AppState& state) {
  std::size_t asked = 0;
  for (auto& session : state.sessions()) {
    if (!blocked_on_disk_image(session.handle.session_state())) continue;
    KLOG(info, "korvane_app::ddi", "reconnecting a session that waited for a disk image", {"udid", session.udid});
    // The reconnect's result is discarded, so a failed attempt is neither counted nor reported
    // here. The returned number counts requests spawned, not successes.
    app.runtime().spawn(
        [handle = std::move(session.handle)]() mutable -> asio::awaitable<void> { (void)co_await handle.reconnect(); },
        "reconnect with the imported disk image");
    ++asked;
  }
  return asked;
}

}  // namespace korvane::app
