// Reads arbitrary bytes as the usage-counter file: every input gives a ledger or none, never a
// crash, and what is read writes back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/diagnostics/usage/usage_ledger.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane::app::diagnostics::usage;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ledger = ledger_from_json(text);
  if (ledger && ledger_from_json(ledger_to_json(*ledger)) != ledger) std::abort();
  return 0;
}
