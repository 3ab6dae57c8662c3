/*
 * Unicode text helpers built on ICU. decode_at steps through UTF-8 one character at a time with
 * U8_NEXT. trim, words, split_white_space and count_characters all walk forward with it,
 * classifying each character with is_white_space or is_alphanumeric. Malformed bytes decode to a
 * negative value, which both predicates reject, so such bytes count as neither space nor letter.
 * lower goes through UTF-16 and returns the input unchanged if any ICU step fails. The views
 * returned by trim, words and split_white_space point into the input text.
 */
#include "base/text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace korvane::base::text {
namespace {

// One decoded character and where it ends; a malformed sequence decodes as a negative value.
struct Decoded {
  UChar32 character;
  std::size_t end;
};

// U8_NEXT moves index past one character, or past the malformed bytes it consumed, so end is
// always greater than offset. This is why every forward loop that uses it terminates.
Decoded decode_at(std::string_view text, std::size_t offset) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto index = static_cast<std::int32_t>(offset);
  const auto length = static_cast<std::int32_t>(text.size());
  UChar32 character = 0;
  U8_NEXT(bytes, index, length, character);
  return Decoded{character, static_cast<std::size_t>(index)};
}



}  // namespace

bool is_white_space(char32_t character) {
  const auto code = static_cast<UChar32>(character);  // malformed input decodes as negative
  return code >= 0 && u_isUWhiteSpace(code);
}

bool is_alphanumeric(char32_t character) {
  const auto code = static_cast<UChar32>(character);
  if (code < 0) return false;
  // Digits are not Alphabetic, so the numeric categories are tested separately. For example, '7'
  // is a decimal digit, 'Ⅻ' is a letter number and '½' is an other number.
  if (u_isUAlphabetic(code)) return true;
  const auto category = u_charType(code);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto decoded = decode_at(text, start);
    if (!is_white_space(decoded.character)) break;
    start = decoded.end;
  }
  // Walk forward to find where the last non-space character ends: UTF-8 cannot be decoded
  // backwards safely when it may be malformed.
  std::size_t end = start;
  for (std::size_t offset = start; offset < text.size();) {
    const auto decoded = decode_at(text, offset);
    if (!is_white_space(decoded.character)) end = decoded.end;
    offset = decoded.end;
  }
  // For all-white-space text, start reaches the end and end stays equal to start, so the result is
  // an empty view.
  return text.substr(start, end - start);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string lower(std::string_view text) {
  // Through UTF-16, ICU's native form; malformed input bytes become U+FFFD.
  std::vector<UChar> wide(text.size() + 1);
  std::int32_t wide_length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), static_cast<std::int32_t>(wide.size()), &wide_length, text.data(),
                       static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);

  // Full lower-casing can produce more units than it consumes, so three output units are allowed
  // per input unit.
  std::vector<UChar> lowered(static_cast<std::size_t>(wide_length) * 3 + 1);
  status = U_ZERO_ERROR;
  const std::int32_t lowered_length = u_strToLower(lowered.data(), static_cast<std::int32_t>(lowered.size()),
                                                   wide.data(), wide_length, "", &status);
  if (U_FAILURE(status)) return std::string(text);

  // Each UTF-16 unit becomes at most three UTF-8 bytes (a surrogate pair of two units becomes
  // four), so three bytes per unit plus one fits the result.
  std::string out(static_cast<std::size_t>(lowered_length) * 3 + 1, '\0');
  std::int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_length, lowered.data(), lowered_length,
              &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> found;
  // Any real start is at most text.size(), so a value past the end marks that no word is open.
  std::size_t word_start = text.size() + 1;  // none open
  for (std::size_t offset = 0; offset < text.size();) {
    const auto decoded = decode_at(text, offset);
    if (is_alphanumeric(decoded.character)) {
      if (word_start > text.size()) word_start = offset;
    } else if (word_start <= text.size()) {
      found.push_back(text.substr(word_start, offset - word_start));
      word_start = text.size() + 1;
    }
    offset = decoded.end;
  }
  // A word that runs to the end of the text has no separator after it, so it is closed here.
  if (word_start <= text.size()) found.push_back(text.substr(word_start));
  return found;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = text.size() + 1;  // none open
  for (std::size_t offset = 0; offset < text.size();) {
    const auto decoded = decode_at(text, offset);
    if (!is_white_space(decoded.character)) {
      if (piece_start > text.size()) piece_start = offset;
    } else if (piece_start <= text.size()) {
      pieces.push_back(text.substr(piece_start, offset - piece_start));
      piece_start = text.size() + 1;
    }
    offset = decoded.end;
  }
  // As in words, a piece that reaches the end of the text is closed after the loop. Because pieces
  // are only opened on non-space characters, empty pieces never appear.
  if (piece_start <= text.size()) pieces.push_back(text.substr(piece_start));
  return pieces;
}

std::size_t count_characters(std::string_view text) {
  std::size_t count = 0;
  // Each decode step counts as one character, so a malformed sequence counts once however many
  // bytes U8_NEXT consumed.
  for (std::size_t offset = 0; offset < text.size(); ++count) offset = decode_at(text, offset).end;
  return count;
}

}  // namespace korvane::base::text
