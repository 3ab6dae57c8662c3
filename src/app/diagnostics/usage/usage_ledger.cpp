/*
 * Names the usage metrics and histogram buckets and converts the ledger to and from its JSON text.
 * Writing builds compact text by hand from ordered maps, so equal ledgers always give the same
 * bytes. Reading runs nlohmann's SAX parser through LedgerSax, which builds the document while
 * refusing deep nesting and duplicate names in the record and day objects. The finished document
 * is then checked shape by shape, and any bad day fails the whole text.
 */
#include "app/diagnostics/usage/usage_ledger.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/strict.hpp"
#include "base/json/write.hpp"

namespace korvane::app::diagnostics::usage {
namespace {

// Positions must match the Metric enum, because metric_name indexes this array by enum value and
// metric_named turns an index back into a Metric.
constexpr std::array<std::string_view, 15> metric_names{
    "app_runtime_seconds", "app_sessions",         "device_connected_seconds", "device_sessions",
    "quick_activations",   "location_changes",     "route_starts",             "route_completions",
    "route_active_seconds", "travel_walk_starts",  "travel_bicycle_starts",    "travel_drive_starts",
    "reconnects",          "suspends",             "errors",
};

constexpr std::size_t max_depth = 16;  // the file nests five levels; anything deeper is not ours

using Json = base::json::Json;

// Builds the document like nlohmann's own reader, but refuses a name repeated in the top-level
// record or in a day record, where each name may appear once. Count maps keep the later value.
class LedgerSax {
 public:
  // false turns off exceptions in nlohmann's DOM builder, so errors come back as false from these
  // callbacks.
  explicit LedgerSax(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }

  bool start_object(std::size_t n) {
    // With 16 containers already open, the 17th is refused, which fails the whole parse.
    if (frames_.size() >= max_depth) return false;
    frames_.push_back(Frame{true, role_of_next(), {}, {}});
    return dom_.start_object(n);
  }
  bool key(Json::string_t& k) {
    auto& frame = frames_.back();
    // Count maps and the days map are not checked here, so the DOM builder overwrites a repeated
    // name and the later value wins.
    const bool once_only = frame.role == Role::record || frame.role == Role::day;
    // Returning false stops sax_parse, which then reports failure.
    if (once_only && std::ranges::find(frame.seen, k) != frame.seen.end()) return false;
    if (once_only) frame.seen.push_back(k);
    frame.last_key = k;
    return dom_.key(k);
  }
  bool end_object() {
    frames_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (frames_.size() >= max_depth) return false;
    // Only a top-level array takes the record role, and role_of_next then makes its elements the
    // days map.
    frames_.push_back(Frame{false, frames_.empty() ? Role::record : Role::other, {}, {}});
    return dom_.start_array(n);
  }
  bool end_array() {
    frames_.pop_back();
    return dom_.end_array();
  }
  // Every syntax error fails the parse; the position and message are dropped.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // What an object is in the file: the top-level record (or the array standing for it), the map
  // of days, one day, or anything else (count maps, skipped values).
  enum class Role { record, days, day, other };
  struct Frame {
    bool object;
    Role role;
    std::vector<std::string> seen;
    std::string last_key;
  };

  Role role_of_next() const {
    if (frames_.empty()) return Role::record;
    const Frame& parent = frames_.back();
    // For example, in {"days":{K:{"metrics":{}}}} the frames are record, days, day and other. A
    // child of a top-level array is treated as days whatever its index.
    if (parent.role == Role::record && (!parent.object || parent.last_key == "days")) return Role::days;
    if (parent.role == Role::days) return Role::day;
    return Role::other;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::vector<Frame> frames_;
};

// Any member that as_u64 does not accept makes the whole map unreadable. Names are already unique
// after the DOM build.
std::optional<Counts> counts_from(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Counts counts;
  for (const auto& [name, count] : value.items()) {
    const auto number = base::json::as_u64(count);
    if (!number) return std::nullopt;
    counts.emplace(name, *number);
  }
  return counts;
}

std::optional<Day> day_from(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto receipt = value.find("receipt_id");
  const auto metrics = value.find("metrics");
  const auto histograms = value.find("histograms");
  // Each of the three keys must be present; any other keys are ignored.
  if (receipt == value.end() || metrics == value.end() || histograms == value.end()) return std::nullopt;
  // metrics is type-checked by counts_from below.
  if (!receipt->is_string() || !histograms->is_object()) return std::nullopt;
  Day day{receipt->get<std::string>(), {}, {}};
  auto counted = counts_from(*metrics);
  if (!counted) return std::nullopt;
  day.metrics = std::move(*counted);
  for (const auto& [name, buckets] : histograms->items()) {
    auto histogram = counts_from(buckets);
    if (!histogram) return std::nullopt;
    day.histograms.emplace(name, std::move(*histogram));
  }
  return day;
}

void append_counts(std::string& out, const Counts& counts) {
  out += '{';
  bool first = true;
  // std::map iteration writes names in ascending byte order.
  for (const auto& [name, count] : counts) {
    if (!first) out += ',';
    first = false;
    base::json::append_string(out, name);
    out += ':';
    out += std::to_string(count);
  }
  out += '}';
}

}  // namespace

std::string_view metric_name(Metric metric) { return metric_names[static_cast<std::size_t>(metric)]; }

std::optional<Metric> metric_named(std::string_view name) {
  const auto found = std::ranges::find(metric_names, name);
  if (found == metric_names.end()) return std::nullopt;
  return static_cast<Metric>(found - metric_names.begin());
}

// With app at 0 and device at 1, app gives metrics 0 and 1 (app_runtime_seconds, app_sessions) and
// device gives 2 and 3 (device_connected_seconds, device_sessions).
Metric seconds_metric(DurationKind kind) { return static_cast<Metric>(2 * static_cast<int>(kind)); }
Metric sessions_metric(DurationKind kind) { return static_cast<Metric>(2 * static_cast<int>(kind) + 1); }
std::string_view histogram_name(DurationKind kind) {
  return kind == DurationKind::app ? "app_runtime" : "device_connected";
}

std::string_view duration_bucket(std::uint64_t seconds) {
  // Upper bounds are exclusive: 59 seconds is under_1m, 300 is 5_to_15m and 3,599 is 15_to_60m.
  if (seconds < 60) return "under_1m";
  if (seconds < 300) return "1_to_5m";
  if (seconds < 900) return "5_to_15m";
  if (seconds < 3'600) return "15_to_60m";
  if (seconds < 14'400) return "1_to_4h";
  return "over_4h";
}

bool Day::empty() const {
  // The receipt id is ignored, and a day whose metrics exist but are all 0 still counts as empty.
  return histograms.empty() && std::ranges::all_of(metrics, [](const auto& metric) { return metric.second == 0; });
}

void add_saturating(std::uint64_t& count, std::uint64_t amount) {
  // Comparing amount with the headroom left avoids wrapping: a count of max - 5 plus 10 gives max.
  count = amount > std::numeric_limits<std::uint64_t>::max() - count ? std::numeric_limits<std::uint64_t>::max()
                                                                      : count + amount;
}

void append_day_maps(std::string& out, const Day& day) {
  out += R"("metrics":)";
  append_counts(out, day.metrics);
  out += R"(,"histograms":{)";
  bool first = true;
  for (const auto& [name, buckets] : day.histograms) {
    if (!first) out += ',';
    first = false;
    base::json::append_string(out, name);
    out += ':';
    append_counts(out, buckets);
  }
  out += '}';
}

std::string ledger_to_json(const Ledger& ledger) {
  std::string out = R"({"days":{)";
  bool first = true;
  for (const auto& [key, day] : ledger.days) {
    if (!first) out += ',';
    first = false;
    base::json::append_string(out, key);
    out += R"(:{"receipt_id":)";
    base::json::append_string(out, day.receipt_id);
    out += ',';
    append_day_maps(out, day);
    out += '}';
  }
  out += "}}";
  return out;
}

std::optional<Ledger> ledger_from_json(std::string_view text) {
  Json root;
  LedgerSax sax(root);
  // The strict flag makes any trailing text after the value fail the parse.
  if (!Json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true)) return std::nullopt;
  const Json* days = nullptr;
  if (root.is_object()) {
    const auto found = root.find("days");
    if (found == root.end()) return std::nullopt;
    days = &*found;
  } else if (root.is_array() && root.size() == 1) {
    days = &root[0];
  }
  if (!days || !days->is_object()) return std::nullopt;
  Ledger ledger;
  for (const auto& [key, value] : days->items()) {
    auto day = day_from(value);
    // One unreadable day makes the whole text unreadable rather than dropping only that day.
    if (!day) return std::nullopt;
    ledger.days.emplace(key, std::move(*day));
  }
  return ledger;
}

}  // namespace korvane::app::diagnostics::usage
