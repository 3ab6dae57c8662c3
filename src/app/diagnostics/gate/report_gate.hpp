#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/diagnostics/tracking/device_track.hpp"
#include "base/clock.hpp"

namespace korvane::app::diagnostics::gate {

// Limits of the reports one run builds.
inline constexpr std::uint32_t max_reports_per_day = 100;
inline constexpr std::uint32_t max_reports_per_phone = 20;  // for the life of the phone's track
inline constexpr std::chrono::seconds fingerprint_interval{1'800};  // reports without a tracked phone
inline constexpr std::uint32_t max_crash_reports_per_day = 5;

// Decides which failures become error reports. In memory only, behind the gate lock of the
// diagnostics state (which also guards the phone tracks); every limit starts afresh each run.
struct ReportGate {
  std::string day;  // the UTC day key of the day counters; empty at start
  tracking::DeviceTracks tracks;
  // When a report without a tracked phone was last allowed, per fingerprint.
  std::unordered_map<std::uint64_t, base::WallTime> last_report;
  std::uint32_t reports_today = 0;
  std::uint32_t crash_reports_today = 0;
  bool listing_seen = false;  // a device listing has been processed in this run
};

// Restarts the day counters when `now` falls on another UTC day than the stored one.
void report_gate_roll_day(ReportGate& gate, base::WallTime now);
// Whether a failure with this fingerprint (of this phone, when given) is reported.
bool report_gate_allow(ReportGate& gate, std::optional<std::string_view> udid, std::uint64_t fingerprint,
                       base::WallTime now);
// Whether the sender may build one more crash report today; counts it when so.
bool report_gate_allow_crash(ReportGate& gate, base::WallTime now);

}  // namespace korvane::app::diagnostics::gate
