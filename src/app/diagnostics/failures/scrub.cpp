/*
 * Redacts a report text. It builds a redaction context from the run's home, user and app-data
 * sources, then passes the reporter's phone names and the cap to the redactor. The context is
 * rebuilt on every call.
 */
#include "app/diagnostics/failures/scrub.hpp"

#include "app/diagnostics/redaction/redact_text.hpp"
#include "app/diagnostics/state/diagnostics.hpp"

namespace korvane::app::diagnostics::failures {

std::string scrub_text(state::Diagnostics& diagnostics, std::string_view text, std::size_t cap) {
  const auto& sources = diagnostics.redact_sources;
  const auto context = redaction::RedactContext::build(sources.home, sources.user, sources.app_data);
  const std::vector<std::string> names = diagnostics.reporter.names();
  return redaction::redact_text(context, text, names, cap);
}

}  // namespace korvane::app::diagnostics::failures
