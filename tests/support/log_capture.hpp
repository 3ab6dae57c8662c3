/*
 * Replaces whatever log sink is installed with one that appends each line passing the filter to a
 * mutex-guarded list, and uninstalls it on destruction. lines_containing searches that list.
 */
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.hpp"

namespace korvane::testing {

// Collects the log lines that pass `filter` while it lives.
class LogCapture {
 public:
  explicit LogCapture(base::log::Filter filter = base::log::Filter::default_filter()) {
    base::log::uninstall();
    // The sink locks because lines_containing may read while lines arrive.
    base::log::install(base::log::Config{std::move(filter), false}, [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Uninstalls without restoring any sink that was installed before this capture.
  ~LogCapture() { base::log::uninstall(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines_containing(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> found;
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace korvane::testing
