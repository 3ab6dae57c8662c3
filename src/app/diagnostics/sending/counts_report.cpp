/*
 * Writes the JSON text for one ledger day by hand, member by member, in a fixed order; the ledger
 * writes the errors and attempts members itself, without a leading comma.
 */
#include "app/diagnostics/sending/counts_report.hpp"

#include <algorithm>
#include <tuple>

#include "app/platform_code.hpp"
#include "base/json/write.hpp"

namespace korvane::app::diagnostics::sending {
namespace {

auto sort_key(const ledger::AttemptRow& row) {
  return std::tie(row.attempt, row.outcome, row.step, row.kind, row.ios, row.model, row.service, row.surface, row.n);
}

// Each helper writes its own leading comma, so the object must already hold a member, which the
// schema member ensures.
void append_member(std::string& out, std::string_view name, std::string_view value) {
  out += ',';
  base::json::append_string(out, name);
  out += ':';
  base::json::append_string(out, value);
}

void append_count(std::string& out, std::string_view name, std::uint64_t value) {
  out += ',';
  base::json::append_string(out, name);
  out += ':';
  out += std::to_string(value);
}

}  // namespace

std::string counts_report_json(std::string_view key, const ledger::Day& day, std::string_view app_version) {
  std::string out = R"({"schema":1)";
  append_member(out, "receipt_id", day.receipt_id);
  append_member(out, "day", key);
  append_member(out, "app_version", app_version);
  append_member(out, "platform", platform_code);
  out += ',';
  ledger::serialize_error_counts(out, day);
  out += ',';
  // Sorts a copy and leaves the ledger's rows in their own order; the same rows come out in the
  // same order whatever order the ledger held them in.
  auto rows = day.attempts;
  std::ranges::sort(rows, [](const auto& a, const auto& b) { return sort_key(a) < sort_key(b); });
  ledger::serialize_attempt_rows(out, rows);
  append_count(out, "crashes", day.crashes);
  append_count(out, "unclean_exits", day.unclean_exits);
  append_count(out, "reports_dropped", day.reports_dropped);
  out += '}';
  return out;
}

}  // namespace korvane::app::diagnostics::sending
