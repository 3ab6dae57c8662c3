// Plants a known phone name, e-mail address and two phone identifiers (both UDID forms), each
// standing on its own between separators, into arbitrary text, and aborts when redaction lets
// any of them through, or gives text that is not valid UTF-8 or longer than its cap.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/diagnostics/redaction/redact_text.hpp"
#include "base/text/unicode.hpp"
#include "base/utf8.hpp"

namespace {

using korvane::app::diagnostics::redaction::RedactContext;

constexpr std::string_view phone_name = "Marlowe\u2019s iPhone";
constexpr std::string_view email = "marlowe.j+phone@example.org";
constexpr std::string_view udid = "00008101-000A4D2E1E88001E";
constexpr std::string_view legacy_udid = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678";
constexpr std::array<std::string_view, 4> planted{phone_name, email, udid, legacy_udid};
// What may stand on either side of a planted identifier.
constexpr std::string_view separators = " \t\n,;:()[]{}\"'<>/\\=|@#%&*!?~.-_+";
constexpr std::size_t cap = 100'000;

const RedactContext& context() {
  static const RedactContext value =
      RedactContext::build("/home/marlowe", "marlowe", "/home/marlowe/.local/share/com.korvane.desktop");
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t control = 3 * planted.size();  // per planted text: place, two separators
  if (size < control) return 0;
  std::string text(reinterpret_cast<const char*>(data) + control, size - control);
  // Only the planted copies count: a text that brings its own copy may glue it to a word, where
  // it is not an identifier on its own and redaction rightly leaves it.
  for (const auto secret : planted) {
    if (text.find(secret) != std::string::npos) return 0;
  }
  for (std::size_t i = 0; i < planted.size(); ++i) {
    const auto at = text.empty() ? 0 : data[3 * i] * text.size() / 256;
    std::string piece;
    piece += separators[data[3 * i + 1] % separators.size()];
    piece += planted[i];
    piece += separators[data[3 * i + 2] % separators.size()];
    text.insert(at, piece);
  }

  const std::vector<std::string> names{"Marlowe's iPhone"};
  const auto out = korvane::app::diagnostics::redaction::redact_text(context(), text, names, cap);
  if (!korvane::base::is_valid_utf8(out) || korvane::base::text::count_characters(out) > cap) std::abort();
  for (const auto secret : planted) {
    if (out.find(secret) != std::string::npos) std::abort();
  }
  if (out.find("Marlowe's iPhone") != std::string::npos) std::abort();
  return 0;
}
