// Feeds arbitrary request headers to the browser shell's access rule: every request must be
// let through or refused, never crash, and nothing but the run's token may pass.
//
// Input: up to four lines, the Host, Origin and Cookie headers and the address's token, in
// that order; a missing line is a header not sent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "shell/browser/access.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const korvane::shell::browser::AccessRule rule(8123, "0123456789abcdef0123456789abcdef");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<std::string_view> fields[4];
  for (auto& field : fields) {
    if (input.empty()) break;
    const auto end = input.find('\n');
    field = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  const korvane::shell::browser::AccessRule::Request request{fields[0], fields[1], fields[2], fields[3]};
  const bool passed = !rule.refusal(request);
  const bool proved = rule.token_in_query(request) ||
                      (fields[2] && fields[2]->find(rule.token()) != std::string_view::npos);
  if (passed && !proved) std::abort();
  return 0;
}
