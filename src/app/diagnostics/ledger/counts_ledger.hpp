#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/poison_mutex.hpp"

namespace korvane::app::diagnostics::ledger {

// One attempt outcome of a day; rows whose eight texts are byte-equal are one row, counted in `n`.
struct AttemptRow {
  std::string attempt;  // "connect" or "trust"
  std::string outcome;  // "ok", "failed", "abandoned", "unplugged", "dont_trust"
  std::string step;     // the connection step it ended at
  std::string kind;     // the error kind, or "none"
  std::string ios;      // major.minor, or "unknown"
  std::string model;    // model identifier, or "unknown"
  std::string service;  // which Apple device service the computer has, or "unknown"
  std::string surface;  // "launch", "onboarding" or "app"
  std::uint64_t n = 1;

  bool same_row(const AttemptRow& other) const;
  bool operator==(const AttemptRow&) const = default;
};

// The counts of one UTC day.
struct Day {
  std::string receipt_id;  // the account service's key for the day's counts
  std::map<std::string, std::map<std::string, std::uint64_t, std::less<>>, std::less<>> errors;  // surface -> code -> count
  std::vector<AttemptRow> attempts;                                    // in first-seen order
  std::uint64_t crashes = 0;
  std::uint64_t unclean_exits = 0;
  std::uint64_t reports_dropped = 0;

  // No error, no attempt row and all three counters 0.
  bool empty() const;
  bool operator==(const Day&) const = default;
};

// Day key (YYYY-MM-DD) -> day, in ascending key order.
using Days = std::map<std::string, Day, std::less<>>;

// The counters `ledger_bump` raises.
enum class Counter : std::uint8_t { crashes = 0, unclean_exits = 1, reports_dropped = 2 };

// Per-day limits.
inline constexpr std::uint64_t max_error_count = 100'000;        // one (surface, code) pair
inline constexpr std::size_t max_error_entries = 61;             // a new code joins below this many
inline constexpr std::size_t max_attempt_rows = 200;
inline constexpr std::uint64_t max_row_count = 100'000;          // `n` of one row
inline constexpr std::uint64_t max_counter = 10'000;             // crashes, unclean exits, drops
// Over all days.
inline constexpr std::size_t max_days = 40;
// The code a new error is counted under once a day holds `max_error_entries`.
inline constexpr std::string_view other_code = "other";

// The daily counts: what went wrong per UTC day, kept in memory for the run and in
// "counts.json" in the diagnostics folder.
struct CountsLedger {
  CountsLedger(std::optional<std::filesystem::path> file, std::shared_ptr<base::Clock> time, Days stored = {})
      : path(std::move(file)), clock(std::move(time)), days("counts ledger mutex poisoned", std::move(stored)) {}

  const std::optional<std::filesystem::path> path;  // none: memory only
  const std::shared_ptr<base::Clock> clock;         // gives today's key
  base::PoisonMutex<Days> days;
  // Set by every change, cleared when a save begins.
  std::atomic<bool> changed{false};
};

// "counts.json" in the diagnostics folder.
std::filesystem::path counts_path(const std::filesystem::path& diagnostics_dir);

// Reads the file; missing, too large or unreadable gives an empty ledger, silently. The changed
// flag starts clear, so an unreadable file stays until the next change overwrites it.
CountsLedger load_counts_ledger(std::optional<std::filesystem::path> path, std::shared_ptr<base::Clock> clock);
// Writes the file when anything changed since the last save; a failed write is logged and
// leaves the changed flag set for the next save.
void save_counts_ledger(CountsLedger& ledger);
// Empties the ledger and deletes its file.
void clear_counts_ledger(CountsLedger& ledger);

// Counts one error code under `surface` today.
void ledger_count_error(CountsLedger& ledger, std::string_view surface, std::string_view code);
void ledger_bump(CountsLedger& ledger, Counter which);
void ledger_add_row(CountsLedger& ledger, AttemptRow row);

// The finished days that hold something, oldest first, after pruning empty, too old and
// surplus days. Today (and any later day) is never among them.
std::vector<std::pair<std::string, Day>> ledger_days_to_send(CountsLedger& ledger);
void ledger_forget_day(CountsLedger& ledger, std::string_view key);

// The file's text: {"days":{...}}, compact.
std::string serialize_counts(const Days& days);
// Appends "errors":{...} (the key and the counts by surface and code).
void serialize_error_counts(std::string& out, const Day& day);
// Appends "attempts":[...] (the key and the rows).
void serialize_attempt_rows(std::string& out, const std::vector<AttemptRow>& rows);
// Appends one day's object.
void serialize_day(std::string& out, const Day& day);
// The file's days, or none when the text is unreadable by the file's rules.
std::optional<Days> parse_counts(std::string_view text);

}  // namespace korvane::app::diagnostics::ledger
