#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.hpp"
#include "core/device/device_error.hpp"
#include "core/device/device_list.hpp"
#include "core/observe/observe.hpp"

namespace korvane::app {

// The timing facts a failure carries; all none when nothing is known.
struct TrackSnapshot {
  std::optional<std::uint64_t> seconds_since_plug_in;
  std::optional<std::uint32_t> attempt;
  std::optional<bool> seen_at_first_poll;

  bool operator==(const TrackSnapshot&) const = default;
};

// One row of the attempt ledger: how an attempt on a phone ended.
struct AttemptRow {
  std::string_view udid;
  std::string_view attempt;  // "trust"
  std::string_view outcome;  // "ok", "dont_trust", "failed", "unplugged"
  core::observe::ObserveStep step;
  std::string_view kind;  // the error's code, or "none"
};

// A failed trust request handed to the error reports (phase "trust"; the reports decide, by
// their daily limits, whether it is queued or only counted).
struct TrustFailure {
  std::string_view udid;
  core::observe::ObserveStep step;  // where the attempt failed
  const core::device::DeviceError& error;
  const core::observe::ObserveRecord& record;
  std::string_view trigger;  // "plug_in" (first request while listed) or "reask"
  std::uint32_t locked_waits = 0;
  TrackSnapshot timing;  // as the request's start counted it
};

// What device listings and trust requests tell diagnostics. The calls never fail. Until
// diagnostics are built these bodies record nothing.
class DeviceReports {
 public:
  virtual ~DeviceReports() = default;
  // After every successful listing.
  virtual void track_device_listing(const core::device::DeviceListing& listing) { (void)listing; }
  // After a listing that failed as a whole; `replacement` describes the failure in place of the
  // error when the device service is not installed at all.
  virtual void track_listing_failure(const core::device::DeviceError& error, const std::optional<AppError>& replacement) {
    (void)error;
    (void)replacement;
  }
  // At the start of every trust request (trigger "plug_in" or "reask"): counts it as an attempt
  // on the phone and answers the phone's timing facts.
  virtual TrackSnapshot track_trust_request(std::string_view udid, std::string_view trigger) {
    (void)udid;
    (void)trigger;
    return {};
  }
  virtual void record_attempt(const AttemptRow& row) { (void)row; }
  virtual void report_trust_failure(const TrustFailure& failure) { (void)failure; }
};

}  // namespace korvane::app
