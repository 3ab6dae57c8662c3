/*
 * Stands in for the desktop's clipboard, launcher and dialogs: each request is appended to a JSON
 * array, and dialog requests take answers from a first-in first-out queue. One mutex guards every
 * record and the queue, so task threads and readers can use the hooks at once; readers receive
 * copies of the arrays.
 */
#include "shell/browser/test_hooks.hpp"

namespace korvane::shell::browser {
namespace {

nlohmann::json link(std::string_view action, std::string_view target) {
  return nlohmann::json{{"action", action}, {"target", target}};
}

}  // namespace

std::expected<void, std::error_code> TestHooks::write_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  // The view is copied into the array as a JSON string, so the caller's text need not outlive the
  // call.
  clipboard_.push_back(text);
  return {};
}

std::expected<void, std::error_code> TestHooks::show_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  links_.push_back(link("show_folder", folder.string()));
  return {};
}

std::expected<void, std::error_code> TestHooks::open_default(std::string_view target, bool explore) {
  std::lock_guard lock(mutex_);
  links_.push_back(link(explore ? "explore" : "open", target));
  return {};
}

nlohmann::json TestHooks::answer_dialog(const nlohmann::json& options) {
  std::lock_guard lock(mutex_);
  dialogs_.push_back(options);
  // Null means cancelled to the page; the request has already been recorded.
  if (dialog_answers_.empty()) return nullptr;
  nlohmann::json answer = std::move(dialog_answers_.front());
  dialog_answers_.pop_front();
  return answer;
}

void TestHooks::queue_dialog_answer(nlohmann::json answer) {
  std::lock_guard lock(mutex_);
  dialog_answers_.push_back(std::move(answer));
}

nlohmann::json TestHooks::clipboard_texts() const {
  std::lock_guard lock(mutex_);
  // Returned by value under the lock, so later writes do not touch the caller's copy.
  return clipboard_;
}

nlohmann::json TestHooks::opened_links() const {
  std::lock_guard lock(mutex_);
  return links_;
}

nlohmann::json TestHooks::dialog_requests() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

}  // namespace korvane::shell::browser
