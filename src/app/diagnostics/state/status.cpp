/*
 * Builds the status answer of the diagnostics commands and writes it as compact JSON. The
 * settings, the last-sent record and the queue length are each read separately, and only the
 * settings and the last-sent record under their own locks, one at a time. The stored report and
 * counts texts are reformatted by `pretty_json_text` before being placed in the answer.
 */
#include "app/diagnostics/state/status.hpp"

#include "app/diagnostics/queue/report_queue.hpp"
#include "app/diagnostics/state/diagnostics.hpp"
#include "app/diagnostics/state/nullable_json.hpp"
#include "base/json/strict.hpp"

namespace korvane::app::diagnostics::state {

std::optional<std::string> pretty_json_text(std::string_view text) {
  base::json::ParseOptions options;
  // A repeated key keeps its last value, as a generic value would.
  options.allow_duplicate = [](std::span<const std::string>, std::string_view) { return true; };
  auto parsed = base::json::parse_strict(text, options);
  if (!parsed) return std::nullopt;
  // Indent of two blanks, no ASCII escaping, and invalid UTF-8 replaced instead of throwing during
  // the dump.
  return parsed->dump(2, ' ', false, base::json::Json::error_handler_t::replace);
}

DiagnosticsStatus status_snapshot(Diagnostics& diagnostics, bool service_configured) {
  const auto settings = settings_flags(diagnostics);
  DiagnosticsStatus status;
  status.enabled = settings.enabled;
  status.notice_seen = settings.notice_seen;
  LastSent last;
  // The record is copied and the lock released before any pretty printing; a poisoned lock leaves
  // every last-sent field none.
  if (auto guard = diagnostics.last_sent.lock_unless_poisoned()) last = **guard;
  // Read apart from the last-sent lock, so `pending` and the last-sent fields may reflect
  // different moments.
  status.pending = queue::queue_len(diagnostics.queue);
  // A stored text that does not parse leaves `last_report` none, while `last_report_at` is still
  // filled.
  if (last.report) status.last_report = pretty_json_text(*last.report);
  status.last_report_at = last.report_at;
  if (last.counts) status.last_counts = pretty_json_text(*last.counts);
  status.last_counts_at = last.counts_at;
  status.service_configured = service_configured;
  return status;
}

std::string serialize_diagnostics_status(const DiagnosticsStatus& status) {
  std::string out = status.enabled ? "{\"enabled\":true" : "{\"enabled\":false";
  out += status.notice_seen ? ",\"notice_seen\":true" : ",\"notice_seen\":false";
  out += ",\"pending\":" + std::to_string(status.pending);
  out += ",\"last_report\":";
  // The pretty text is escaped as a JSON string, so the answer embeds it as text, not as a nested
  // object.
  append_nullable(out, status.last_report);
  out += ",\"last_report_at\":";
  append_nullable(out, status.last_report_at);
  out += ",\"last_counts\":";
  append_nullable(out, status.last_counts);
  out += ",\"last_counts_at\":";
  append_nullable(out, status.last_counts_at);
  out += status.service_configured ? ",\"service_configured\":true}" : ",\"service_configured\":false}";
  return out;
}

}  // namespace korvane::app::diagnostics::state
