#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/diagnostics/facts/computer_facts.hpp"
#include "app/diagnostics/facts/phone.hpp"
#include "base/json/strict.hpp"
#include "platform/device_service.hpp"

namespace korvane::app::diagnostics::report {

// A failure as a report carries it: fixed words as they are, free texts already redacted and
// cut (message 500, detail 2,000, raw 500 characters), at most 16 steps passed.
struct ReportedFailure {
  std::string phase;
  std::optional<std::string> step;
  std::optional<std::string> command;
  std::string kind;
  std::optional<std::string> tier;
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> raw;
  std::optional<std::uint32_t> attempt;
  std::string trigger;
  std::optional<std::uint64_t> seconds_since_plug_in;
  std::optional<bool> seen_at_first_poll;
  std::uint32_t locked_waits = 0;
  std::vector<std::string> steps_ok;
};

// Which report: a failure on a phone, or a crash of the application.
namespace source {
inline constexpr std::string_view phone = "phone";
inline constexpr std::string_view crash = "crash";
}  // namespace source

// Everything one error report says.
struct ErrorReport {
  std::string report_id;  // 32 lowercase hexadecimal digits
  std::string source;     // source::phone or source::crash
  std::string surface;    // "launch", "onboarding" or "app" when the build was started
  std::string version;    // the application's version
  facts::ComputerFacts computer;
  std::optional<platform::ServiceFacts> apple_service;  // none when they could not be gathered
  std::optional<facts::Phone> phone;
  std::optional<ReportedFailure> failure;  // failure reports
  std::optional<base::json::OrderedJson> crash;  // crash reports: the crash record's object
};

// The report's JSON as the account service receives it: compact, keys in a fixed order, every
// absent value written as null (an empty list as []).
std::string write_error_report(const ErrorReport& report);

}  // namespace korvane::app::diagnostics::report
