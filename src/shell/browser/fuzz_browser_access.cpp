// Feeds arbitrary request headers to the browser shell's access rule: every request must be
// let through or refused, never crash, and nothing but the run's token may pass.
//
// Input: up to four lines, the Host, Origin and Cookie headers and the presented token, in
// that order; a missing line is a header not sent. A cookie never counts for the token.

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
  const korvane::shell::browser::AccessRule::Request request{fields[0], fields[1], fields[3]};
  if (!rule.refusal(request, true) && fields[3] != rule.token()) std::abort();
  if (!rule.refusal(request, false) && fields[0] != "127.0.0.1:8123") std::abort();
  return 0;
}
