/*
 * Applies the report limits in memory. Every check first rolls the day counters. A failure of a
 * tracked phone is allowed once per fingerprint per episode, up to the phone's limit. Any other
 * failure is allowed once per fingerprint within the interval. Crash reports have only their own
 * daily count.
 */
#include "app/diagnostics/gate/report_gate.hpp"

#include "app/diagnostics/ledger/day_key.hpp"

namespace korvane::app::diagnostics::gate {

void report_gate_roll_day(ReportGate& gate, base::WallTime now) {
  auto key = ledger::utc_day_key(now);
  if (key == gate.day) return;
  gate.day = std::move(key);
  gate.reports_today = 0;
  gate.crash_reports_today = 0;
}

bool report_gate_allow(ReportGate& gate, std::optional<std::string_view> udid, std::uint64_t fingerprint,
                       base::WallTime now) {
  // The day is rolled first, so a new UTC day restarts the counters before they are compared.
  report_gate_roll_day(gate, now);
  if (gate.reports_today >= max_reports_per_day) return false;
  if (udid) {
    if (const auto found = gate.tracks.find(std::string(*udid)); found != gate.tracks.end()) {
      auto& track = found->second;
      if (track.reports >= max_reports_per_phone) return false;
      // A fingerprint already reported in this episode is refused without counting anything.
      if (!track.reported.emplace(track.episode, fingerprint).second) return false;
      ++track.reports;
      ++gate.reports_today;
      return true;
    }
  }
  const auto last = gate.last_report.find(fingerprint);
  // Refused when less than 30 minutes have passed, and also when the clock has moved back before
  // the stored time.
  if (last != gate.last_report.end() && (now < last->second || now - last->second < fingerprint_interval)) {
    return false;
  }
  gate.last_report.insert_or_assign(fingerprint, now);
  ++gate.reports_today;
  return true;
}

bool report_gate_allow_crash(ReportGate& gate, base::WallTime now) {
  report_gate_roll_day(gate, now);
  if (gate.crash_reports_today >= max_crash_reports_per_day) return false;
  ++gate.crash_reports_today;
  return true;
}

}  // namespace korvane::app::diagnostics::gate
