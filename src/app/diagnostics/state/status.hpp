#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::app::diagnostics::state {

struct Diagnostics;

// The answer of every diagnostics command that reports status.
struct DiagnosticsStatus {
  bool enabled = true;
  bool notice_seen = false;
  std::uint64_t pending = 0;  // error reports in the queue
  std::optional<std::string> last_report;  // pretty-printed; none when it does not parse
  std::optional<std::uint64_t> last_report_at;
  std::optional<std::string> last_counts;  // pretty-printed; none when it does not parse
  std::optional<std::uint64_t> last_counts_at;
  // Whether this run has a report service to send to; without one nothing ever leaves the
  // computer, whatever the consent says.
  bool service_configured = false;

  bool operator==(const DiagnosticsStatus&) const = default;
};

DiagnosticsStatus status_snapshot(Diagnostics& diagnostics, bool service_configured = false);
// {"enabled","notice_seen","pending","last_report","last_report_at","last_counts","last_counts_at",
// "service_configured"}.
std::string serialize_diagnostics_status(const DiagnosticsStatus& status);

// The JSON text again with line breaks, two blanks of indentation per level and object keys in
// ascending byte order; none when it does not parse.
std::optional<std::string> pretty_json_text(std::string_view text);

}  // namespace korvane::app::diagnostics::state
