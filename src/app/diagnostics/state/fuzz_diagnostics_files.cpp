// Reads arbitrary bytes as each diagnostics file. Every input gives a record or none, never a
// crash, and whatever is read is written back to a text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/diagnostics/ledger/counts_ledger.hpp"
#include "app/diagnostics/queue/report_queue.hpp"
#include "app/diagnostics/state/last_sent.hpp"
#include "app/diagnostics/state/settings.hpp"
#include "app/diagnostics/state/status.hpp"

namespace diagnostics = korvane::app::diagnostics;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto days = diagnostics::ledger::parse_counts(text)) {
    if (diagnostics::ledger::parse_counts(diagnostics::ledger::serialize_counts(*days)) != days) std::abort();
  }
  if (auto entries = diagnostics::queue::parse_queue(text)) {
    if (diagnostics::queue::parse_queue(diagnostics::queue::serialize_queue(*entries)) != entries) std::abort();
  }
  if (auto settings = diagnostics::state::parse_settings(text)) {
    if (diagnostics::state::parse_settings(diagnostics::state::serialize_settings(*settings)) != settings) std::abort();
  }
  if (auto last = diagnostics::state::parse_last_sent(text)) {
    if (diagnostics::state::parse_last_sent(diagnostics::state::serialize_last_sent(*last)) != last) std::abort();
  }
  (void)diagnostics::state::pretty_json_text(text);
  return 0;
}
