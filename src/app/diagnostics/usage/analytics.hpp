#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/diagnostics/usage/usage_ledger.hpp"
#include "base/clock.hpp"

namespace korvane::app::diagnostics::usage {

// The usage-counter ledger of this run: counted in memory per UTC day, written whole to
// "analytics.json" in the local data folder. Counting never fails and may come from any thread.
class Analytics {
 public:
  // No file (nothing is ever written), an empty ledger, the system clock.
  Analytics();
  // `clock` must outlive the object; the run time is measured from now.
  Analytics(std::optional<std::filesystem::path> file, Ledger ledger, base::Clock& clock);
  Analytics(const Analytics&) = delete;
  Analytics& operator=(const Analytics&) = delete;

  // Adds `amount` to today's metric (creating today's day on the first non-zero count).
  void count(Metric metric, std::uint64_t amount);
  // One finished session of this kind, lasting `seconds`: counted, added up and put in its
  // histogram bucket.
  void record_duration(DurationKind kind, std::uint64_t seconds);
  // The run's whole seconds since the ledger was loaded go to the run-time metric and histogram.
  void record_run_end();

  // Writes the file (whether or not anything changed); failures are logged and keep it dirty.
  void save();
  // Drops days older than the 34-day cutoff, empty days other than today and, past 40 days, the
  // oldest; answers copies of the finished non-empty days, oldest first.
  std::vector<std::pair<std::string, Day>> roll_days();
  void forget_day(std::string_view key);

  bool dirty() const { return dirty_.load(); }
  const std::optional<std::filesystem::path>& file() const { return file_; }
  Ledger snapshot() const;

 private:
  std::string today() const;
  void add_to_histogram(DurationKind kind, std::uint64_t seconds);

  std::optional<std::filesystem::path> file_;
  base::Clock* clock_;
  base::MonoTime started_;
  mutable std::mutex mutex_;
  Ledger ledger_;
  std::atomic<bool> dirty_{false};
};

// The most days the ledger keeps; beyond it the oldest unsent day is dropped.
inline constexpr std::size_t max_ledger_days = 40;

// "analytics.json" in `local_data` (none when the folder is unknown, empty path).
std::optional<std::filesystem::path> analytics_file(const std::filesystem::path& local_data);

// Reads the ledger file; a missing or malformed file gives an empty ledger without a message.
std::shared_ptr<Analytics> load_analytics_ledger(std::optional<std::filesystem::path> file, base::Clock& clock);

}  // namespace korvane::app::diagnostics::usage
