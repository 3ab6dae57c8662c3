/*
 * Counts usage metrics per UTC day in memory and writes the whole ledger as JSON. count,
 * record_duration and record_run_end change today's day under mutex_ and raise dirty_. save writes
 * a snapshot and clears dirty_ only on success. roll_days prunes the ledger and hands out finished
 * days, and forget_day removes one after it has been dealt with. load_analytics_ledger builds the
 * object from the file, falling back to an empty ledger.
 */
#include "app/diagnostics/usage/analytics.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "app/diagnostics/ledger/day_key.hpp"
#include "base/fs/files.hpp"
#include "base/log/log.hpp"

namespace korvane::app::diagnostics::usage {
namespace {

constexpr std::string_view log_target = "korvane_app::analytics";
// Files larger than 16 MiB are not read, and load_analytics_ledger then starts with an empty
// ledger.
constexpr std::size_t max_file_bytes = 16 << 20;

}  // namespace

Analytics::Analytics() : Analytics(std::nullopt, Ledger{}, *base::system_clock()) {}

Analytics::Analytics(std::optional<std::filesystem::path> file, Ledger ledger, base::Clock& clock)
    : file_(std::move(file)), clock_(&clock), started_(clock.mono_now()), ledger_(std::move(ledger)) {}

std::string Analytics::today() const { return ledger::utc_day_key(clock_->wall_now()); }

void Analytics::count(Metric metric, std::uint64_t amount) {
  if (amount == 0) return;
  // The day key is taken from the wall clock before the lock is acquired.
  const std::string key = today();
  {
    std::lock_guard lock(mutex_);
    auto [day, created] = ledger_.days.try_emplace(key);
    // Each new day gets its own random receipt id, which is kept with the day in the file and sent
    // with it.
    if (created) day->second.receipt_id = ledger::random_hex_id();
    add_saturating(day->second.metrics[std::string(metric_name(metric))], amount);
  }
  dirty_ = true;
}

void Analytics::add_to_histogram(DurationKind kind, std::uint64_t seconds) {
  const std::string key = today();
  std::lock_guard lock(mutex_);
  const auto day = ledger_.days.find(key);
  if (day == ledger_.days.end()) return;
  add_saturating(day->second.histograms[std::string(histogram_name(kind))][std::string(duration_bucket(seconds))], 1);
}

void Analytics::record_duration(DurationKind kind, std::uint64_t seconds) {
  // The sessions count of 1 creates today's day, so add_to_histogram below finds it even when
  // seconds is 0 and the seconds count is skipped.
  count(sessions_metric(kind), 1);
  count(seconds_metric(kind), seconds);
  add_to_histogram(kind, seconds);
  dirty_ = true;
}

void Analytics::record_run_end() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_->mono_now() - started_).count();
  // A negative monotonic difference is clamped to 0.
  const std::uint64_t seconds = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
  count(Metric::app_runtime_seconds, seconds);
  // With 0 seconds the count above adds nothing, so the histogram entry lands only if today's day
  // already exists.
  add_to_histogram(DurationKind::app, seconds);
}

void Analytics::save() {
  if (!file_) return;
  const std::string text = ledger_to_json(snapshot());
  std::error_code error;
  std::filesystem::create_directories(file_->parent_path(), error);
  if (error) {
    KLOG(warn, log_target, "could not create the analytics directory", {"error", error.message()});
    return;
  }
  if (auto written = base::fs::write_atomic(*file_, text); !written) {
    KLOG(warn, log_target, "could not write the analytics ledger", {"error", written.error().message()});
    return;
  }
  // Every failure returns before this point, leaving dirty_ set so a later save tries again.
  dirty_ = false;
}

std::vector<std::pair<std::string, Day>> Analytics::roll_days() {
  const base::WallTime now = clock_->wall_now();
  const std::string today_key = ledger::utc_day_key(now);
  const std::string cutoff = ledger::utc_day_key_days_ago(now);
  std::lock_guard lock(mutex_);
  auto& days = ledger_.days;
  std::erase_if(days, [&](const auto& entry) {
    // Keys are YYYY-MM-DD, so string comparison with cutoff orders them by date.
    return entry.first < cutoff || (entry.second.empty() && entry.first != today_key);
  });
  // The map is ordered by key, so begin() is always the oldest day. With 42 days left, the two
  // oldest are dropped.
  while (days.size() > max_ledger_days) {
    KLOG(warn, log_target, "dropping an unsent analytics day, ledger is full", {"day", days.begin()->first});
    days.erase(days.begin());
  }
  std::vector<std::pair<std::string, Day>> finished;
  for (const auto& [key, day] : days) {
    // Today and any later key stay in the ledger but are not handed out.
    if (key < today_key && !day.empty()) finished.emplace_back(key, day);
  }
  return finished;
}

void Analytics::forget_day(std::string_view key) {
  {
    std::lock_guard lock(mutex_);
    if (const auto found = ledger_.days.find(std::string(key)); found != ledger_.days.end()) ledger_.days.erase(found);
  }
  // dirty_ is set even when the key was absent.
  dirty_ = true;
}

Ledger Analytics::snapshot() const {
  std::lock_guard lock(mutex_);
  return ledger_;
}

std::optional<std::filesystem::path> analytics_file(const std::filesystem::path& local_data) {
  if (local_data.empty()) return std::nullopt;
  return local_data / "analytics.json";
}

std::shared_ptr<Analytics> load_analytics_ledger(std::optional<std::filesystem::path> file, base::Clock& clock) {
  Ledger ledger;
  if (file) {
    if (auto text = base::fs::read_all(*file, max_file_bytes)) {
      // A read failure or a parse failure leaves ledger empty, with no message.
      if (auto read = ledger_from_json(*text)) ledger = std::move(*read);
    }
  }
  if (!ledger.days.empty()) KLOG(debug, log_target, "analytics ledger loaded", {"days", ledger.days.size()});
  return std::make_shared<Analytics>(std::move(file), std::move(ledger), clock);
}

}  // namespace korvane::app::diagnostics::usage
