#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "platform/clipboard.hpp"

namespace korvane::shell::browser {

// The clipboard of the browser the page runs in: a text to copy goes to the connected page,
// which writes it with the browser's clipboard interface and says whether that worked
// (`settle`). A refusal, or no word within `wait`, fails the write.
class PageClipboard final : public platform::Clipboard {
 public:
  // Hands {id, text} to the page, or settles `id` as failed when no page is connected. Called
  // from any thread.
  using Sender = std::function<void(std::uint64_t id, const std::string& text)>;

  explicit PageClipboard(Sender sender, std::chrono::milliseconds wait = std::chrono::seconds(5))
      : sender_(std::move(sender)), wait_(wait) {}

  std::expected<void, std::error_code> write_text(std::string_view text) override;

  // The page's word on write `id`.
  void settle(std::uint64_t id, bool written);
  // Fails every write still waiting: the page that was asked has gone.
  void abandon();

 private:
  Sender sender_;
  std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::promise<bool>> pending_;
};

}  // namespace korvane::shell::browser
