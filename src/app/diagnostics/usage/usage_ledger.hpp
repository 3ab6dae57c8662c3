#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::app::diagnostics::usage {

// The usage counters, in the order positions are counted: a duration kind's seconds metric sits
// at 2 x kind, its sessions metric right after; the travel metrics follow the travel modes.
enum class Metric {
  app_runtime_seconds,
  app_sessions,
  device_connected_seconds,
  device_sessions,
  quick_activations,
  location_changes,
  route_starts,
  route_completions,
  route_active_seconds,
  travel_walk_starts,
  travel_bicycle_starts,
  travel_drive_starts,
  reconnects,
  suspends,
  errors,
};

std::string_view metric_name(Metric metric);
std::optional<Metric> metric_named(std::string_view name);

// What a finished session was: the application's run or one phone's connection.
enum class DurationKind { app, device };

Metric seconds_metric(DurationKind kind);
Metric sessions_metric(DurationKind kind);
// "app_runtime" or "device_connected".
std::string_view histogram_name(DurationKind kind);

// The histogram bucket of a duration in whole seconds ("under_1m" ... "over_4h").
std::string_view duration_bucket(std::uint64_t seconds);

using Counts = std::map<std::string, std::uint64_t>;

// One UTC day of counters: a random receipt id, the metrics counted so far and the duration
// histograms (histogram name to bucket name to count). Nothing that names a phone or a place.
struct Day {
  std::string receipt_id;
  Counts metrics;
  std::map<std::string, Counts> histograms;

  // Every metric 0 and no histogram.
  bool empty() const;
  friend bool operator==(const Day&, const Day&) = default;
};

// Days by key (YYYY-MM-DD, so byte order is date order).
struct Ledger {
  std::map<std::string, Day> days;
  friend bool operator==(const Ledger&, const Ledger&) = default;
};

// Adds with saturation at the largest count.
void add_saturating(std::uint64_t& count, std::uint64_t amount);

// Appends a day's maps as members: "metrics":{..},"histograms":{..}, names ascending.
void append_day_maps(std::string& out, const Day& day);

// "analytics.json": {"days":{KEY:{"receipt_id","metrics","histograms"}}}, compact, keys ascending.
std::string ledger_to_json(const Ledger& ledger);
// Reads the file's text: an object with "days" (other keys skipped) or an array holding only the
// days object; each day has its three keys exactly once (others skipped), counts are unsigned
// 64-bit integers and a name repeated inside a count map keeps its later value. Anything else
// makes the whole text unreadable.
std::optional<Ledger> ledger_from_json(std::string_view text);

}  // namespace korvane::app::diagnostics::usage
