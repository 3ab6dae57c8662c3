#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/diagnostics/tracking/device_track.hpp"
#include "core/observe/observe.hpp"

namespace korvane::app::diagnostics::failures {

// What started the attempt a failure belongs to; its name is written into the report.
enum class FailureTrigger : std::uint8_t { plug_in, open, reconnect, rebuild, command, reask, none };
std::string_view trigger_name(FailureTrigger trigger);

// What a caller knows of a phone that may not be listed.
struct PhoneHint {
  std::string model;
  std::string ios;
};

// One failure as every failure path hands it to `report_failure`.
struct Failure {
  std::string phase;  // "connect", "drive", "command", "closed", "list", "service", "import", "trust"
  std::optional<core::observe::ObserveStep> step;
  std::optional<std::string> command;
  std::string kind;
  std::optional<std::string> tier;  // "retrying", "fault" or "blocked"
  std::string message;
  std::optional<std::string> detail;
  core::observe::ObserveRecord observation;
  std::optional<std::string> udid;  // selects the gate's limits and the phone facts; never reported
  std::optional<PhoneHint> phone_hint;
  tracking::TrackSnapshot timing;
  FailureTrigger trigger = FailureTrigger::none;
  std::uint32_t locked_waits = 0;
};

// The value by which the report gate recognises a failure it has seen: SipHash-1-3 (zero keys)
// over each text's first 200 characters with every ASCII digit made "#", each followed by 0xFF.
// Failures that differ only in numbers, or after the 200th character, share a fingerprint.
std::uint64_t failure_fingerprint(std::span<const std::string_view> texts);
// The five texts of a failure: phase, step name, kind, detail (or message), observed detail.
std::uint64_t failure_fingerprint(const Failure& failure);

}  // namespace korvane::app::diagnostics::failures
