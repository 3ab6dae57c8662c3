/*
 * Turns a clipboard write into a request to the page and blocks the writing thread until settle,
 * abandon or the timeout decides it. Each write gets a fresh id and a promise in pending_; the
 * mutex guards the counter and the map, and is never held while the sender runs or while waiting.
 */
#include "shell/browser/page_clipboard.hpp"

namespace korvane::shell::browser {

std::expected<void, std::error_code> PageClipboard::write_text(std::string_view text) {
  std::uint64_t id = 0;
  std::future<bool> written;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    written = pending_[id].get_future();
  }
  // Called without the lock, so a sender that settles the id at once does not deadlock.
  sender_(id, std::string(text));
  const bool ok = written.wait_for(wait_) == std::future_status::ready && written.get();
  {
    std::lock_guard lock(mutex_);
    // Removed here as well so a timed-out id leaves no entry; a late settle then finds nothing.
    pending_.erase(id);
  }
  if (!ok) return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
  return {};
}

void PageClipboard::settle(std::uint64_t id, bool written) {
  std::lock_guard lock(mutex_);
  const auto found = pending_.find(id);
  // Unknown or late ids are ignored.
  if (found == pending_.end()) return;
  found->second.set_value(written);
  pending_.erase(found);
}

void PageClipboard::abandon() {
  std::lock_guard lock(mutex_);
  for (auto& [id, written] : pending_) written.set_value(false);
  pending_.clear();
}

}  // namespace korvane::shell::browser
