/*
 * Keeps error reports waiting to be sent in a mutex-guarded vector that is rewritten whole to a
 * JSON file after changes. Pushing appends and evicts over the count or byte limit; queue_next_due
 * drops stale entries and hands out a copy of the first due one, which stays queued until
 * queue_remove or queue_retry_later names its id. With a poisoned lock most operations skip their
 * work or answer empty.
 */
#include "app/diagnostics/queue/report_queue.hpp"

#include <algorithm>
#include <limits>

#include "app/diagnostics/files.hpp"
#include "base/json/strict.hpp"
#include "base/json/write.hpp"
#include "base/log/log.hpp"

namespace korvane::app::diagnostics::queue {
namespace {

constexpr const char* log_target = "korvane_app::diagnostics::queue";

// Fifty reports of at most 256 KiB together, even fully escaped, stay well below this.
constexpr std::size_t max_file_bytes = 8 * 1024 * 1024;

using base::json::Json;

// Counts raw body bytes, the measure max_body_bytes limits; the escaped file text can be larger.
std::size_t body_bytes(const std::vector<Entry>& entries) {
  std::size_t total = 0;
  for (const auto& entry : entries) total += entry.body.size();
  return total;
}

// report_id, body, crash and queued_at must be present with the right types; tries and next_try
// may be missing and then stay 0. Any bad field rejects the entry, and parse_queue then rejects
// the whole file.
std::optional<Entry> parse_entry(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Entry entry;
  const auto id = value.find("report_id");
  const auto body = value.find("body");
  const auto crash = value.find("crash");
  const auto queued_at = value.find("queued_at");
  if (id == value.end() || body == value.end() || crash == value.end() || queued_at == value.end()) {
    return std::nullopt;
  }
  if (!id->is_string() || !body->is_string() || !crash->is_boolean()) return std::nullopt;
  entry.report_id = id->get<std::string>();
  entry.body = body->get<std::string>();
  entry.crash = crash->get<bool>();
  const auto queued = base::json::as_u64(*queued_at);
  if (!queued) return std::nullopt;
  entry.queued_at = *queued;
  if (const auto tries = value.find("tries"); tries != value.end()) {
    const auto n = base::json::as_u64(*tries);
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    entry.tries = static_cast<std::uint32_t>(*n);
  }
  if (const auto next = value.find("next_try"); next != value.end()) {
    const auto n = base::json::as_u64(*next);
    if (!n) return std::nullopt;
    entry.next_try = *n;
  }
  return entry;
}

// Clamps instead of wrapping: with a two below the maximum and b equal to 5, the answer is the
// maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::uint64_t backoff_seconds(std::uint32_t tries) {
  // queue_retry_later raises tries before asking, so the first failure waits 60 seconds and the
  // fifth and every later one 21,600.
  switch (tries) {
    case 0:
    case 1: return 60;
    case 2: return 300;
    case 3: return 1'800;
    case 4: return 7'200;
    default: return 21'600;
  }
}

std::filesystem::path queue_path(const std::filesystem::path& diagnostics_dir) {
  return diagnostics_dir / "queue.json";
}

std::string serialize_queue(const std::vector<Entry>& entries) {
  std::string out = "{\"entries\":[";
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) out += ',';
    first = false;
    out += "{\"report_id\":";
    base::json::append_string(out, entry.report_id);
    out += ",\"body\":";
    base::json::append_string(out, entry.body);
    out += entry.crash ? ",\"crash\":true" : ",\"crash\":false";
    out += ",\"queued_at\":" + std::to_string(entry.queued_at);
    out += ",\"tries\":" + std::to_string(entry.tries);
    out += ",\"next_try\":" + std::to_string(entry.next_try);
    out += '}';
  }
  out += "]}";
  return out;
}

std::optional<std::vector<Entry>> parse_queue(std::string_view text) {
  auto parsed = base::json::parse_strict<Json>(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto entries = parsed->find("entries");
  if (entries == parsed->end() || !entries->is_array()) return std::nullopt;
  std::vector<Entry> result;
  result.reserve(entries->size());
  for (const auto& element : *entries) {
    auto entry = parse_entry(element);
    // One unreadable entry makes the whole text unreadable, so load_queue starts with an empty
    // queue.
    if (!entry) return std::nullopt;
    result.push_back(std::move(*entry));
  }
  return result;
}

ReportQueue load_queue(std::optional<std::filesystem::path> path) {
  std::optional<std::vector<Entry>> entries;
  if (path) {
    if (auto text = read_whole(*path, max_file_bytes)) entries = parse_queue(*text);
  }
  return ReportQueue(std::move(path), std::move(entries).value_or(std::vector<Entry>{}));
}

std::size_t queue_push(ReportQueue& queue, Entry entry) {
  std::size_t evicted = 0;
  {
    auto entries = queue.entries.lock_unless_poisoned();
    // Unusable queue: the new entry counts as the one evicted and nothing is saved.
    if (!entries) return 1;
    auto& list = **entries;
    list.push_back(std::move(entry));
    std::size_t bytes = body_bytes(list);
    // Evicts the oldest non-crash entry, else the oldest crash one; the new entry is a candidate
    // too, so an oversized non-crash body first evicts every older non-crash entry and then
    // itself.
    while (list.size() > max_entries || bytes > max_body_bytes) {
      auto victim = std::find_if(list.begin(), list.end(), [](const Entry& e) { return !e.crash; });
      if (victim == list.end()) victim = list.begin();
      bytes -= victim->body.size();
      list.erase(victim);
      ++evicted;
    }
  }
  // save_queue takes the lock again, so it runs only after the scope above releases it.
  save_queue(queue);
  return evicted;
}

DueReport queue_next_due(ReportQueue& queue, std::uint64_t now) {
  DueReport due;
  {
    auto entries = queue.entries.lock_unless_poisoned();
    if (!entries) return due;
    auto& list = **entries;
    due.dropped = std::erase_if(list, [now](const Entry& e) {
      // A queued_at after now gives age 0 instead of a wrapped huge unsigned age.
      const std::uint64_t age = now > e.queued_at ? now - e.queued_at : 0;
      // tries equal to max_tries keeps the entry; one more failure drops it at the next call.
      return age > max_age_seconds || e.tries > max_tries;
    });
    // The first due entry in queue order, not the one with the earliest next_try.
    const auto first = std::find_if(list.begin(), list.end(), [now](const Entry& e) { return e.next_try <= now; });
    if (first != list.end()) due.entry = *first;
  }
  if (due.dropped > 0) save_queue(queue);
  return due;
}

void queue_retry_later(ReportQueue& queue, std::string_view report_id, std::uint64_t now,
                       std::optional<std::uint64_t> delay) {
  if (auto entries = queue.entries.lock_unless_poisoned()) {
    auto& list = **entries;
    const auto found =
        std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.report_id == report_id; });
    if (found != list.end()) {
      if (found->tries < std::numeric_limits<std::uint32_t>::max()) ++found->tries;
      // Example: now 1,000 with no delay and tries going from 2 to 3 gives next_try 2,800.
      found->next_try = saturating_add(now, delay.value_or(backoff_seconds(found->tries)));
    }
  }
  save_queue(queue);
}

void queue_remove(ReportQueue& queue, std::string_view report_id) {
  if (auto entries = queue.entries.lock_unless_poisoned()) {
    std::erase_if(**entries, [&](const Entry& e) { return e.report_id == report_id; });
  }
  save_queue(queue);
}

void queue_clear(ReportQueue& queue) {
  if (auto entries = queue.entries.lock_unless_poisoned()) (*entries)->clear();
  // Deletes the file instead of writing an empty list; the file goes even when the lock is
  // poisoned.
  if (queue.path) remove_quietly(*queue.path);
}

std::size_t queue_len(ReportQueue& queue) {
  auto entries = queue.entries.lock_unless_poisoned();
  return entries ? (*entries)->size() : 0;
}

void save_queue(ReportQueue& queue) {
  if (!queue.path) return;
  std::string text;
  {
    auto entries = queue.entries.lock_unless_poisoned();
    if (!entries) return;
    // The text is built under the lock and written after it is released, so the file write does
    // not hold up other queue calls.
    text = serialize_queue(**entries);
  }
  if (auto written = write_whole(*queue.path, text); !written) {
    // The in-memory entries stay as they are; the next save rewrites the whole file.
    KLOG(warn, log_target, "could not write the error report queue", {"error", written.error().message()});
  }
}

}  // namespace korvane::app::diagnostics::queue
