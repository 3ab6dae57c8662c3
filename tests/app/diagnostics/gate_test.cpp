/*
 * Checks report_gate_allow and report_gate_allow_crash on a bare ReportGate. Reports are capped at
 * 100 per UTC day, reset at midnight. Without a tracked phone, each fingerprint gets one report
 * per half hour. A tracked phone gets one report per fingerprint per episode and at most 20 per
 * track. Crash reports are capped at 5 per UTC day.
 */
#include <gtest/gtest.h>

#include "app/diagnostics/gate/report_gate.hpp"
#include "diagnostics_fixture.hpp"

namespace korvane::app::diagnostics::gate {
namespace {

using testing::utc;
using namespace std::chrono_literals;

const std::string udid = "00008101-000A4D2E1E88001E";

TEST(ReportGate, HundredReportsADayUntilUtcMidnight) {
  ReportGate gate;
  const auto evening = utc(2026, 12, 13, 23, 0);
  // A hundred distinct fingerprints pass. The 101st is refused until 23:59:59, and the new UTC day
  // resets the count to 1.
  for (std::uint64_t fp = 0; fp < 100; ++fp) ASSERT_TRUE(report_gate_allow(gate, std::nullopt, fp, evening)) << fp;
  EXPECT_FALSE(report_gate_allow(gate, std::nullopt, 100, evening));
  EXPECT_FALSE(report_gate_allow(gate, std::nullopt, 101, utc(2026, 12, 13, 23, 59, 59)));
  EXPECT_TRUE(report_gate_allow(gate, std::nullopt, 102, utc(2026, 12, 14)));
  EXPECT_EQ(gate.day, "2026-12-14");
  EXPECT_EQ(gate.reports_today, 1u);
}

TEST(ReportGate, OneReportPerFingerprintWithoutAPhoneEveryHalfHour) {
  ReportGate gate;
  const auto start = utc(2026, 12, 13, 23, 50);
  // The interval is 1,800 seconds from the last allowed report. Starting at 23:50, a refused
  // attempt does not restart it.
  const struct {
    std::chrono::seconds after;
    bool allowed;
  } steps[] = {
      {0s, true},
      {1'799s, false},  // across midnight: a new day does not shorten the interval
      {1'800s, true},   // restarts the interval
      {3'599s, false},
      {3'600s, true},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(report_gate_allow(gate, std::nullopt, 7, start + step.after), step.allowed) << step.after.count();
  }
  EXPECT_TRUE(report_gate_allow(gate, std::nullopt, 8, start));  // another fingerprint
  // A clock set back before the last report refuses until it has passed the interval again.
  EXPECT_FALSE(report_gate_allow(gate, std::nullopt, 7, start));
}

TEST(ReportGate, ATrackedPhoneReportsEachFailureOncePerEpisode) {
  ReportGate gate;
  const auto now = utc(2026, 12, 13, 12);
  // A track for the udid makes the per-episode rule apply: there is no interval, and last_report
  // stays untouched.
  gate.tracks[udid] = tracking::DeviceTrack{.first_seen = now};
  EXPECT_TRUE(report_gate_allow(gate, udid, 7, now));
  EXPECT_FALSE(report_gate_allow(gate, udid, 7, now + 1h));
  EXPECT_TRUE(report_gate_allow(gate, udid, 8, now));  // another failure: no interval for a phone
  gate.tracks[udid].episode = 2;                       // the user reconnected
  EXPECT_TRUE(report_gate_allow(gate, udid, 7, now));
  EXPECT_EQ(gate.tracks[udid].reports, 3u);
  EXPECT_EQ(gate.reports_today, 3u);
  EXPECT_TRUE(gate.last_report.empty());
}

TEST(ReportGate, TwentyReportsPerTrackEvenAcrossDaysUntilTheTrackIsRenewed) {
  ReportGate gate;
  const auto now = utc(2026, 12, 13, 12);
  gate.tracks[udid] = tracking::DeviceTrack{.first_seen = now};
  // The 20-report cap holds across days until a new track replaces the old one.
  for (std::uint64_t fp = 0; fp < 20; ++fp) ASSERT_TRUE(report_gate_allow(gate, udid, fp, now));
  EXPECT_FALSE(report_gate_allow(gate, udid, 20, now));
  EXPECT_FALSE(report_gate_allow(gate, udid, 21, now + 24h));
  gate.tracks.erase(udid);  // unplugged, then listed again
  gate.tracks[udid] = tracking::DeviceTrack{.first_seen = now + 24h};
  EXPECT_TRUE(report_gate_allow(gate, udid, 0, now + 24h));
}

TEST(ReportGate, APhoneWithoutATrackFollowsTheFingerprintRule) {
  ReportGate gate;
  const auto now = utc(2026, 12, 13, 12);
  // Without a track, the fingerprint rule is shared across phones, so another phone's report of 7
  // is refused.
  EXPECT_TRUE(report_gate_allow(gate, udid, 7, now));
  EXPECT_FALSE(report_gate_allow(gate, "another-phone", 7, now + 10s));
  EXPECT_TRUE(gate.tracks.empty());
  EXPECT_EQ(gate.last_report.count(7), 1u);
}

TEST(ReportGate, FiveCrashReportsPerUtcDay) {
  ReportGate gate;
  const auto now = utc(2026, 12, 13, 23);
  // The sixth crash report is refused until the next UTC day.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(report_gate_allow_crash(gate, now));
  EXPECT_FALSE(report_gate_allow_crash(gate, now));
  EXPECT_TRUE(report_gate_allow_crash(gate, utc(2026, 12, 14, 0, 0, 1)));
}

}  // namespace
}  // namespace korvane::app::diagnostics::gate
