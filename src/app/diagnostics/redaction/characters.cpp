/*
 * Byte-offset helpers over UTF-8 text: decoding the character at an offset and stepping backward
 * or forward by whole characters, where a continuation byte is one whose top two bits are 10.
 */
#include "app/diagnostics/redaction/characters.hpp"

namespace korvane::app::diagnostics::redaction {
namespace {

bool continues(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::optional<char32_t> character_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[offset]);
  // Example: "é" is 0xC3 0xA9; the lead gives length 2 and 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 =
  // 0xE9.
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  // Stops at the text's end, so a sequence cut short decodes from the bytes present.
  for (std::size_t i = 1; i < length && offset + i < text.size(); ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[offset + i]) & 0x3F);
  }
  return value;
}

std::optional<char32_t> character_before(std::string_view text, std::size_t offset) {
  if (offset == 0 || offset > text.size()) return std::nullopt;
  return character_at(text, characters_back(text, offset, 1));
}

std::size_t characters_back(std::string_view text, std::size_t offset, std::size_t count) {
  for (; count > 0 && offset > 0; --count) {
    do --offset;
    while (offset > 0 && continues(text[offset]));
  }
  return offset;
}

std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  for (; count > 0 && offset < text.size(); --count) {
    do ++offset;
    while (offset < text.size() && continues(text[offset]));
  }
  return text.substr(0, offset);
}

}  // namespace korvane::app::diagnostics::redaction
