/*
 * UTF-8 helpers for map text, built on one strict decoder that reads a single sequence at a time.
 * The three public functions walk the input with it: one replaces invalid bytes, one trims Unicode
 * white space and one collapses it. Each invalid run is stepped over as one unit, its maximal
 * invalid prefix, so all three advance past damaged bytes the same way.
 */
#include "app/map/text.hpp"

#include <cstdint>
#include <optional>

namespace korvane::app::map {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the sequence at `at`; on failure gives the length of the maximal invalid prefix.
std::optional<Decoded> decode_at(std::string_view s, std::size_t at, std::size_t& invalid_length) {
  const auto lead = static_cast<std::uint8_t>(s[at]);
  invalid_length = 1;
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t need = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  char32_t cp = 0;
  // The lead byte sets how many continuation bytes follow; 0xC0, 0xC1 and 0xF5 and above reach the
  // else branch, since they could only start overlong or out-of-range forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    // Narrowing the first continuation's range rejects overlong forms after E0 and F0, surrogates
    // after ED and code points above 10FFFF after F4.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // Running off the end is invalid too; invalid_length then covers the lead and every
    // continuation already accepted, so a trailing E2 82 gives 2.
    if (at + i >= s.size()) return std::nullopt;
    const auto byte = static_cast<std::uint8_t>(s[at + i]);
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xBF;
    if (byte < lo || byte > hi) return std::nullopt;
    cp = (cp << 6) | (byte & 0x3F);
    invalid_length = i + 1;
  }
  return Decoded{cp, need + 1};
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    // decode_at overwrites `invalid`; for E2 82 41 the 41 fails as a continuation, so E2 82
    // becomes one replacement and 'A' is kept.
    std::size_t invalid = 1;
    if (auto d = decode_at(bytes, at, invalid)) {
      out.append(bytes.substr(at, d->length));
      at += d->length;
    } else {
      out.append(kReplacement);
      at += invalid;
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t first = 0;
  std::size_t end = 0;
  bool seen = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t invalid = 1;
    auto d = decode_at(text, at, invalid);
    // Invalid bytes count as non-space, so they stay inside the trimmed range instead of being
    // stripped.
    const std::size_t length = d ? d->length : invalid;
    if (!d || !is_unicode_space(d->code_point)) {
      if (!seen) first = at;
      seen = true;
      end = at + length;
    }
    at += length;
  }
  // Empty or all-space input gives an empty view; otherwise the view runs from the first non-space
  // sequence to the end of the last.
  return seen ? text.substr(first, end - first) : std::string_view{};
}

std::string collapse_unicode_space(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  bool pending_space = false;
  while (at < text.size()) {
    std::size_t invalid = 1;
    auto d = decode_at(text, at, invalid);
    const std::size_t length = d ? d->length : invalid;
    if (d && is_unicode_space(d->code_point)) {
      // Spaces before any kept text set no flag, so leading runs vanish, and a trailing run sets
      // the flag with nothing after it to emit it: "  a \t b  " becomes "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace korvane::app::map
