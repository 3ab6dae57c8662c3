#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/poison_mutex.hpp"

namespace korvane::app::diagnostics::queue {

// One queued error report.
struct Entry {
  std::string report_id;      // 32 lower-case hex digits; the key of every later operation
  std::string body;           // the report's JSON text, exactly as it will be sent
  bool crash = false;         // crash reports are evicted last
  std::uint64_t queued_at = 0;  // Unix seconds
  std::uint32_t tries = 0;      // failed sending attempts so far
  std::uint64_t next_try = 0;   // Unix second from which it may be sent again; 0: at once

  bool operator==(const Entry&) const = default;
};

inline constexpr std::size_t max_entries = 50;
inline constexpr std::size_t max_body_bytes = 262'144;  // all bodies together
inline constexpr std::uint32_t max_tries = 19;          // more failed attempts drop the entry
inline constexpr std::uint64_t max_age_seconds = 604'799;  // older entries are dropped

// The wait after the `tries`-th failed attempt when the service named none.
std::uint64_t backoff_seconds(std::uint32_t tries);

// The error reports waiting to be sent, oldest first; kept in memory for the run and rewritten
// whole to "queue.json" in the diagnostics folder after every change.
struct ReportQueue {
  explicit ReportQueue(std::optional<std::filesystem::path> file, std::vector<Entry> stored = {})
      : path(std::move(file)), entries("report queue mutex poisoned", std::move(stored)) {}

  const std::optional<std::filesystem::path> path;  // none: memory only
  base::PoisonMutex<std::vector<Entry>> entries;
};

// What `queue_next_due` found.
struct DueReport {
  std::optional<Entry> entry;  // a copy of the first due entry
  std::size_t dropped = 0;            // entries dropped as too old or tried too often
};

// "queue.json" in the diagnostics folder.
std::filesystem::path queue_path(const std::filesystem::path& diagnostics_dir);

// Reads the file as stored (no limit applied); missing, too large or unreadable gives an empty
// queue, silently.
ReportQueue load_queue(std::optional<std::filesystem::path> path);
// Appends the entry, evicts while over a limit (oldest non-crash first) and saves. Answers the
// number of entries evicted (the new one included); 1 when the queue is unusable.
std::size_t queue_push(ReportQueue& queue, Entry entry);
// Drops stale entries and answers the first entry whose `next_try` has come.
DueReport queue_next_due(ReportQueue& queue, std::uint64_t now);
// Counts a failed attempt; the next try is `now` plus `delay`, or plus the back-off.
void queue_retry_later(ReportQueue& queue, std::string_view report_id, std::uint64_t now,
                       std::optional<std::uint64_t> delay);
void queue_remove(ReportQueue& queue, std::string_view report_id);
// Empties the queue and deletes its file.
void queue_clear(ReportQueue& queue);
std::size_t queue_len(ReportQueue& queue);
// Writes the whole queue; a failed write is logged and repaired by the next change.
void save_queue(ReportQueue& queue);

// The file's text: {"entries":[...]}, compact.
std::string serialize_queue(const std::vector<Entry>& entries);
// The file's entries, or none when the text is unreadable by the file's rules.
std::optional<std::vector<Entry>> parse_queue(std::string_view text);

}  // namespace korvane::app::diagnostics::queue
