/*
 * Keeps per-UTC-day counts of errors, attempt rows, crashes, unclean exits and dropped reports, in
 * memory behind a lock and in a JSON file. Loading strictly parses the file and falls back to an
 * empty ledger. Each counting function adds to today's day, creating it with a fresh receipt id,
 * and sets the changed flag that `save_counts_ledger` consumes. `ledger_days_to_send` prunes old
 * and empty days and hands out finished ones, and `ledger_forget_day` drops a day once sent.
 * Counters saturate at their caps instead of wrapping.
 */
#include "app/diagnostics/ledger/counts_ledger.hpp"

#include <algorithm>
#include <array>

#include "app/diagnostics/files.hpp"
#include "app/diagnostics/ledger/day_key.hpp"
#include "base/json/strict.hpp"
#include "base/json/write.hpp"
#include "base/log/log.hpp"

namespace korvane::app::diagnostics::ledger {
namespace {


constexpr const char* log_target = "korvane_app::diagnostics::ledger";

// 40 days of 61 codes and 200 rows fit many times over; a larger file is not ours.
constexpr std::size_t max_file_bytes = 8 * 1024 * 1024;

using base::json::Json;

// Today's day, created with a fresh receipt id when it is not there yet.
Day& today(Days& days, const base::Clock& clock) {
  // The key comes from the wall clock, so a clock change can move counting to another day.
  const auto key = utc_day_key(clock.wall_now());
  auto found = days.find(key);
  if (found == days.end()) {
    found = days.emplace(key, Day{}).first;
    // The receipt id is set only when the day is created and is saved with it, so it stays the
    // same for the day's life.
    found->second.receipt_id = random_hex_id();
  }
  return found->second;
}

std::uint64_t capped_add(std::uint64_t value, std::uint64_t amount, std::uint64_t cap) {
  // Written so that value + amount is never computed past the cap, which avoids overflow. For
  // example, value 5, amount 1, cap 5 gives 5; value 3, amount 10, cap 8 gives 8, since 10 >= 8 -
  // 3.
  return value >= cap || amount >= cap - value ? cap : value + amount;
}

// The day map and the error maps keep the last of a repeated key; every other object of the
// file is unreadable with one.
bool is_map_member(std::span<const std::string> path, std::string_view) {
  // Path ["days"] holds day keys, path ["days", day, "errors"] holds surface keys, and a path of
  // length 4 holds code keys.
  if (path.size() == 1) return path[0] == "days";
  return (path.size() == 3 || path.size() == 4) && path[0] == "days" && path[2] == "errors";
}

std::optional<std::uint64_t> read_u64(const Json& object, std::string_view key, bool& ok) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  auto value = base::json::as_u64(*found);
  // A key that is present but not an unsigned integer makes the whole day unreadable. An absent
  // key gives none, which callers turn into 0.
  if (!value) ok = false;
  return value;
}

std::optional<std::string> read_text(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<AttemptRow> parse_row(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  AttemptRow row;
  const std::array<std::pair<std::string_view, std::string*>, 8> texts{{{"attempt", &row.attempt},
                                                                          {"outcome", &row.outcome},
                                                                          {"step", &row.step},
                                                                          {"kind", &row.kind},
                                                                          {"ios", &row.ios},
                                                                          {"model", &row.model},
                                                                          {"service", &row.service},
                                                                          {"surface", &row.surface}}};
  for (const auto& [key, field] : texts) {
    auto text = read_text(value, key);
    // A missing or non-string text field rejects the row, and with it the day and the whole file.
    if (!text) return std::nullopt;
    *field = std::move(*text);
  }
  const auto n = value.find("n");
  if (n == value.end()) return std::nullopt;
  const auto count = base::json::as_u64(*n);
  // "n" is required and must be an unsigned integer.
  if (!count) return std::nullopt;
  row.n = *count;
  return row;
}

std::optional<Day> parse_day(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Day day;
  auto receipt = read_text(value, "receipt_id");
  if (!receipt) return std::nullopt;
  day.receipt_id = std::move(*receipt);
  if (const auto errors = value.find("errors"); errors != value.end()) {
    if (!errors->is_object()) return std::nullopt;
    for (const auto& [surface, codes] : errors->items()) {
      if (!codes.is_object()) return std::nullopt;
      auto& counted = day.errors[surface];
      for (const auto& [code, count] : codes.items()) {
        const auto number = base::json::as_u64(count);
        if (!number) return std::nullopt;
        counted[code] = *number;
      }
    }
  }
  if (const auto attempts = value.find("attempts"); attempts != value.end()) {
    if (!attempts->is_array()) return std::nullopt;
    for (const auto& element : *attempts) {
      auto row = parse_row(element);
      if (!row) return std::nullopt;
      day.attempts.push_back(std::move(*row));
    }
  }
  bool ok = true;
  // The three counters are optional and default to 0. A malformed one still fails the day through
  // `ok`.
  day.crashes = read_u64(value, "crashes", ok).value_or(0);
  day.unclean_exits = read_u64(value, "unclean_exits", ok).value_or(0);
  day.reports_dropped = read_u64(value, "reports_dropped", ok).value_or(0);
  if (!ok) return std::nullopt;
  return day;
}

void append_u64(std::string& out, std::uint64_t value) { out += std::to_string(value); }

}  // namespace

bool AttemptRow::same_row(const AttemptRow& other) const {
  return attempt == other.attempt && outcome == other.outcome && step == other.step && kind == other.kind &&
         ios == other.ios && model == other.model && service == other.service && surface == other.surface;
}

bool Day::empty() const {
  // A day holding only its receipt id counts as empty.
  return errors.empty() && attempts.empty() && crashes == 0 && unclean_exits == 0 && reports_dropped == 0;
}

std::filesystem::path counts_path(const std::filesystem::path& diagnostics_dir) {
  return diagnostics_dir / "counts.json";
}

std::optional<Days> parse_counts(std::string_view text) {
  base::json::ParseOptions options;
  options.allow_duplicate = is_map_member;
  auto parsed = base::json::parse_strict<Json>(text, options);
  // Any failure gives none. Loading then starts empty, and the next save replaces the unreadable
  // file.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto days = parsed->find("days");
  if (days == parsed->end() || !days->is_object()) return std::nullopt;
  Days result;
  for (const auto& [key, value] : days->items()) {
    auto day = parse_day(value);
    if (!day) return std::nullopt;
    result.insert_or_assign(key, std::move(*day));
  }
  return result;
}

void serialize_attempt_rows(std::string& out, const std::vector<AttemptRow>& rows) {
  // Keys are written in a fixed order, with the same names that `parse_row` requires.
  out += "\"attempts\":[";
  bool first = true;
  for (const auto& row : rows) {
    if (!first) out += ',';
    first = false;
    out += "{\"attempt\":";
    base::json::append_string(out, row.attempt);
    out += ",\"outcome\":";
    base::json::append_string(out, row.outcome);
    out += ",\"step\":";
    base::json::append_string(out, row.step);
    out += ",\"kind\":";
    base::json::append_string(out, row.kind);
    out += ",\"ios\":";
    base::json::append_string(out, row.ios);
    out += ",\"model\":";
    base::json::append_string(out, row.model);
    out += ",\"service\":";
    base::json::append_string(out, row.service);
    out += ",\"surface\":";
    base::json::append_string(out, row.surface);
    out += ",\"n\":";
    append_u64(out, row.n);
    out += '}';
  }
  out += ']';
}

void serialize_error_counts(std::string& out, const Day& day) {
  out += "\"errors\":{";
  bool first_surface = true;
  for (const auto& [surface, codes] : day.errors) {
    if (!first_surface) out += ',';
    first_surface = false;
    base::json::append_string(out, surface);
    out += ":{";
    bool first_code = true;
    for (const auto& [code, count] : codes) {
      if (!first_code) out += ',';
      first_code = false;
      base::json::append_string(out, code);
      out += ':';
      append_u64(out, count);
    }
    out += '}';
  }
  out += '}';
}

void serialize_day(std::string& out, const Day& day) {
  out += "{\"receipt_id\":";
  base::json::append_string(out, day.receipt_id);
  out += ',';
  serialize_error_counts(out, day);
  out += ',';
  serialize_attempt_rows(out, day.attempts);
  out += ",\"crashes\":";
  append_u64(out, day.crashes);
  out += ",\"unclean_exits\":";
  append_u64(out, day.unclean_exits);
  out += ",\"reports_dropped\":";
  append_u64(out, day.reports_dropped);
  out += '}';
}

std::string serialize_counts(const Days& days) {
  std::string out = "{\"days\":{";
  bool first = true;
  for (const auto& [key, day] : days) {
    if (!first) out += ',';
    first = false;
    base::json::append_string(out, key);
    out += ':';
    serialize_day(out, day);
  }
  out += "}}";
  return out;
}

CountsLedger load_counts_ledger(std::optional<std::filesystem::path> path, std::shared_ptr<base::Clock> clock) {
  std::optional<Days> days;
  if (path) {
    // A missing, unreadable, over-8-MiB or unparseable file all lead to an empty ledger.
    if (auto text = read_whole(*path, max_file_bytes)) days = parse_counts(*text);
  }
  return CountsLedger(std::move(path), std::move(clock), std::move(days).value_or(Days{}));
}

void save_counts_ledger(CountsLedger& ledger) {
  // The flag is cleared before serialising, so a change made during the write sets it again and is
  // kept for the next save. A ledger without a path clears the flag and writes nothing.
  if (!ledger.changed.exchange(false) || !ledger.path) return;
  std::string text;
  {
    auto days = ledger.days.lock_unless_poisoned();
    if (!days) return;
    // Only the serialisation runs under the lock; the file is written after the lock is released.
    text = serialize_counts(**days);
  }
  if (auto written = write_whole(*ledger.path, text); !written) {
    KLOG(warn, log_target, "could not write the error counts", {"error", written.error().message()});
    // A failed write sets the flag again, so the next save retries it.
    ledger.changed = true;
  }
}

void clear_counts_ledger(CountsLedger& ledger) {
  if (auto days = ledger.days.lock_unless_poisoned()) (*days)->clear();
  if (ledger.path) remove_quietly(*ledger.path);
  ledger.changed = false;
}

void ledger_count_error(CountsLedger& ledger, std::string_view surface, std::string_view code) {
  auto days = ledger.days.lock_unless_poisoned();
  if (!days) return;
  auto& day = today(**days, *ledger.clock);
  std::size_t entries = 0;
  // Entries are counted across every surface, so the limit applies to all distinct codes of the
  // day together.
  for (const auto& [name, codes] : day.errors) entries += codes.size();
  auto& codes = day.errors.try_emplace(std::string(surface)).first->second;
  auto counted = codes.find(code);
  if (counted == codes.end()) {
    // When the limit is already reached, a new code is counted under `other_code`. A code already
    // present keeps counting past the limit.
    const std::string_view chosen = entries < max_error_entries ? code : other_code;
    counted = codes.try_emplace(std::string(chosen), 0).first;
  }
  counted->second = capped_add(counted->second, 1, max_error_count);
  ledger.changed = true;
}

void ledger_bump(CountsLedger& ledger, Counter which) {
  auto days = ledger.days.lock_unless_poisoned();
  if (!days) return;
  auto& day = today(**days, *ledger.clock);
  // Any counter other than crashes or unclean exits bumps `reports_dropped`.
  std::uint64_t& counter = which == Counter::crashes         ? day.crashes
                           : which == Counter::unclean_exits ? day.unclean_exits
                                                                     : day.reports_dropped;
  counter = capped_add(counter, 1, max_counter);
  ledger.changed = true;
}

void ledger_add_row(CountsLedger& ledger, AttemptRow row) {
  auto days = ledger.days.lock_unless_poisoned();
  if (!days) return;
  auto& rows = today(**days, *ledger.clock).attempts;
  // Rows match on all eight text fields; `n` is ignored, and their counts are added.
  const auto same = std::find_if(rows.begin(), rows.end(), [&](const AttemptRow& r) { return r.same_row(row); });
  if (same != rows.end()) {
    same->n = capped_add(same->n, row.n, max_row_count);
  } else if (rows.size() < max_attempt_rows) {
    rows.push_back(std::move(row));
  }
  ledger.changed = true;
}

std::vector<std::pair<std::string, Day>> ledger_days_to_send(CountsLedger& ledger) {
  const auto now = ledger.clock->wall_now();
  const auto today_key = utc_day_key(now);
  const auto oldest_key = utc_day_key_days_ago(now);
  std::vector<std::pair<std::string, Day>> due;
  auto days = ledger.days.lock_unless_poisoned();
  if (!days) return due;
  auto& map = **days;
  std::erase_if(map, [&](const auto& entry) {
    // Days whose key sorts before `oldest_key` are erased, as are past days with nothing in them.
    // Today is kept even when empty, because it holds the receipt id.
    return entry.first < oldest_key || (entry.first != today_key && entry.second.empty());
  });
  while (map.size() > max_days) map.erase(map.begin());
  for (const auto& [key, day] : map) {
    // Only past, non-empty days are handed out, since today is still counting. They are copies, so
    // sending happens without holding the lock.
    if (key < today_key && !day.empty()) due.emplace_back(key, day);
  }
  return due;
}

void ledger_forget_day(CountsLedger& ledger, std::string_view key) {
  if (auto days = ledger.days.lock_unless_poisoned()) {
    if (const auto found = (*days)->find(key); found != (*days)->end()) (*days)->erase(found);
  }
  // The flag is set even when the day was not found or the lock was poisoned, so the next save
  // rewrites the file.
  ledger.changed = true;
}

}  // namespace korvane::app::diagnostics::ledger
