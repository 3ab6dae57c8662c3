#pragma once

#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clipboard.hpp"
#include "platform/shell_open.hpp"

namespace korvane::shell::browser {

// What the browser shell does in place of the desktop's folder dialog, clipboard and link
// opening: it records every request, never carries one out, and answers dialogs with what a
// test queued. Thread-safe: commands write the clipboard and open links from task threads.
class TestHooks final : public platform::Clipboard, public platform::Launcher {
 public:
  std::expected<void, std::error_code> write_text(std::string_view text) override;
  std::expected<void, std::error_code> show_folder(const std::filesystem::path& folder) override;
  std::expected<void, std::error_code> open_default(std::string_view target, bool explore) override;

  // A dialog request from the page: records its options and takes the next queued answer
  // (null, the page's "cancelled", when none is queued).
  nlohmann::json answer_dialog(const nlohmann::json& options);
  void queue_dialog_answer(nlohmann::json answer);

  // The records, oldest first, as JSON arrays: texts; {"action","target"} with action "open",
  // "explore" or "show_folder"; the dialogs' options.
  nlohmann::json clipboard_texts() const;
  nlohmann::json opened_links() const;
  nlohmann::json dialog_requests() const;

 private:
  mutable std::mutex mutex_;
  nlohmann::json clipboard_ = nlohmann::json::array();
  nlohmann::json links_ = nlohmann::json::array();
  nlohmann::json dialogs_ = nlohmann::json::array();
  std::deque<nlohmann::json> dialog_answers_;
};

}  // namespace korvane::shell::browser
