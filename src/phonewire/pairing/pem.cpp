/*
 * Turns key and certificate bytes into PEM text, and reads sections back out of PEM text.
 * ensure_pem passes text that already has begin and end markers through unchanged, rewraps bare
 * base64 text, and base64-encodes anything else; wrap lays out the body at 64 code points per
 * line. pem_encode gives the same layout for DER bytes. find_section walks begin and end pairs in
 * order, checks each one's structure, and decodes only the first section whose label the caller's
 * predicate accepts. pem_first_block and pem_first_section are two such predicates.
 */
#include "phonewire/pairing/pem.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "plist/base64.hpp"

namespace phonewire::pairing {
namespace {

constexpr std::string_view kBegin = "-----BEGIN";
constexpr std::string_view kEnd = "-----END";
// The number of body characters per line in both ensure_pem and pem_encode. For ensure_pem the
// count is in code points, which equals bytes for base64 text.
constexpr std::size_t kLineWidth = 64;

// Views the bytes as chars without copying, so the view lives only as long as the caller's span.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Code points of valid UTF-8 text.
std::vector<std::string_view> code_points(std::string_view text) {
  std::vector<std::string_view> points;
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The length comes from the lead byte alone, so the text must already be checked as valid
    // UTF-8. For example, lead 0xC3 gives 2 and lead 0xE2 gives 3.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    points.push_back(text.substr(i, length));
    i += length;
  }
  return points;
}

std::uint32_t decode_point(std::string_view point) {
  auto lead = static_cast<unsigned char>(point[0]);
  // Keeps the payload bits of the lead byte and appends six bits from each continuation byte. For
  // C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 is 0xE9.
  std::uint32_t code = point.size() == 1 ? lead : point.size() == 2 ? lead & 0x1F : point.size() == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t k = 1; k < point.size(); ++k) code = (code << 6) | (static_cast<unsigned char>(point[k]) & 0x3F);
  return code;
}

// White space as Unicode defines it.
bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_base64_symbol(std::uint32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

std::string wrap(const std::vector<std::string_view>& body, std::string_view label) {
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  for (std::size_t i = 0; i < body.size(); ++i) {
    // A line feed goes before every 64th element after the first. So 100 body elements give one
    // line of 64, then one of 36, and no line feed follows the end line.
    if (i > 0 && i % kLineWidth == 0) out += '\n';
    out += body[i];
  }
  out += '\n';
  out += fmt::format("-----END {}-----", label);
  return out;
}

}  // namespace

ByteBuffer ensure_pem(std::span<const std::uint8_t> bytes, std::string_view label) {
  std::string_view text = as_text(bytes);
  // The marker check runs only on valid UTF-8, so binary input that happens to hold the marker
  // bytes is still encoded.
  bool utf8 = korvane::base::is_valid_utf8(text);
  if (utf8 && text.find(kBegin) != std::string_view::npos && text.find(kEnd) != std::string_view::npos)
    return ByteBuffer(bytes.begin(), bytes.end());

  std::vector<std::string_view> body;
  // Starts true only for UTF-8 text. It turns false at the first code point that is neither a
  // base64 symbol nor white space.
  bool bare_base64 = utf8;
  std::vector<std::string_view> points;
  if (utf8) {
    points = code_points(text);
    for (std::string_view point : points) {
      std::uint32_t c = decode_point(point);
      if (!is_base64_symbol(c) && !is_unicode_space(c)) {
        bare_base64 = false;
        break;
      }
    }
  }
  // Declared outside the branch because the views pushed into body point into this string and must
  // outlive the call to wrap.
  std::string encoded;
  if (bare_base64) {
    for (std::string_view point : points)
      if (point != "\n" && point != "\r" && point != " ") body.push_back(point);
  } else {
    encoded = plist::base64_encode(bytes);
    // Each base64 character becomes one body element, so wrap can count it against the line width.
    for (std::size_t i = 0; i < encoded.size(); ++i) body.push_back(std::string_view(encoded).substr(i, 1));
  }
  std::string pem = wrap(body, label);
  return ByteBuffer(pem.begin(), pem.end());
}

std::string pem_encode(std::span<const std::uint8_t> der, std::string_view label) {
  std::string encoded = plist::base64_encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  // Unlike wrap, every line here ends in a line feed, including the last body line and the end
  // line. So 100 base64 characters give lines of 64 and 36, each followed by a line feed.
  for (std::size_t at = 0; at < encoded.size(); at += kLineWidth) {
    out += std::string_view(encoded).substr(at, kLineWidth);
    out += '\n';
  }
  out += fmt::format("-----END {}-----\n", label);
  return out;
}

namespace {

// The first section for which `wanted` says yes; the sections before it are checked for
// structure only.
template <typename Wanted>
std::expected<PemBlock, PemError> find_section(std::string_view text, std::string_view description, Wanted wanted) {
  auto error = [](std::string message) { return std::unexpected(PemError{std::move(message)}); };
  // Where the next search starts. It moves past each checked section's end line, so sections are
  // visited in order.
  std::size_t at = 0;
  for (;;) {
    std::size_t begin = text.find(kBegin, at);
    if (begin == std::string_view::npos) return error(fmt::format("no {} section", description));
    // "-----BEGIN LABEL-----"
    std::size_t label_start = begin + kBegin.size();
    // The begin marker must be followed by a space before the label, so a marker at the very end
    // of the text is malformed.
    if (label_start >= text.size() || text[label_start] != ' ') return error("malformed begin line");
    ++label_start;
    std::size_t label_end = text.find("-----", label_start);
    if (label_end == std::string_view::npos) return error("malformed begin line");
    std::string_view label = text.substr(label_start, label_end - label_start);
    // A label that runs over a line break means the closing dashes found belong to some later
    // line.
    if (label.find('\n') != std::string_view::npos) return error("malformed begin line");
    // Skips the five dashes that close the begin line.
    std::size_t body_start = label_end + 5;

    std::size_t end = text.find(kEnd, body_start);
    std::size_t nested = text.find(kBegin, body_start);
    if (end == std::string_view::npos) return error(fmt::format("{} section is not closed", label));
    // A begin marker before the next end marker means sections nest. This fails even when neither
    // section is the wanted one.
    if (nested < end) return error(fmt::format("section opens inside the {} section", label));
    std::string expected_end = fmt::format("-----END {}-----", label);
    // The end line must repeat the label exactly: BEGIN CERTIFICATE must close with -----END
    // CERTIFICATE-----.
    if (text.substr(end, expected_end.size()) != expected_end)
      return error(fmt::format("{} section closes under another label", label));
    at = end + expected_end.size();
    // Skipped sections are never base64-decoded, so a bad body fails only when its section is the
    // one asked for.
    if (!wanted(label)) continue;

    // The body is everything between the begin and end lines, line breaks included, and
    // plist::base64_decode decodes all of it.
    auto der = plist::base64_decode(text.substr(body_start, end - body_start));
    if (!der) return error(fmt::format("{} section body is not valid base64", label));
    return PemBlock{std::string(label), std::move(*der)};
  }
}

}  // namespace

std::expected<PemBlock, PemError> pem_first_block(std::string_view text) {
  return find_section(text, "PEM", [](std::string_view) { return true; });
}

std::expected<ByteBuffer, PemError> pem_first_section(std::string_view text, std::string_view wanted) {
  // wanted also serves as the description, so a miss reads, for example, "no CERTIFICATE section".
  auto block = find_section(text, wanted, [wanted](std::string_view label) { return label == wanted; });
  if (!block) return std::unexpected(block.error());
  return std::move(block->der);
}

}  // namespace phonewire::pairing
