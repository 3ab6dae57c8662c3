#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::base::text {

// Unicode-aware helpers for user-typed text (UTF-8 in, UTF-8 out). Invalid UTF-8 sequences
// are treated as single characters that are neither white space nor letters.

// The Unicode White_Space property.
bool is_white_space(char32_t character);

// Alphabetic, or of a numeric general category (decimal digit, letter number, other number).
bool is_alphanumeric(char32_t character);

// The text without leading and trailing characters of the Unicode White_Space property.
std::string_view trim(std::string_view text);

// Full default (locale-independent) lower-casing; the result may differ in byte length.
std::string lower(std::string_view text);

// True when the text is empty or consists only of White_Space characters.
bool is_blank(std::string_view text);

// The maximal runs of alphanumeric characters (Alphabetic, or a numeric general category);
// everything else only separates them.
std::vector<std::string_view> words(std::string_view text);

// The pieces between runs of White_Space characters, without empty ones.
std::vector<std::string_view> split_white_space(std::string_view text);

// The number of Unicode scalar values (code points) in the text.
std::size_t count_characters(std::string_view text);

}  // namespace korvane::base::text
