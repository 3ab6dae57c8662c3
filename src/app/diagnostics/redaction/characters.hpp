#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace korvane::app::diagnostics::redaction {

// Character-wise looks at valid UTF-8 text, by byte offset.

// The character that ends at `offset`, or none at the start of the text.
std::optional<char32_t> character_before(std::string_view text, std::size_t offset);

// The character that starts at `offset`, or none at the end of the text.
std::optional<char32_t> character_at(std::string_view text, std::size_t offset);

// The byte offset `count` characters before `offset` (the start of the text at most).
std::size_t characters_back(std::string_view text, std::size_t offset, std::size_t count);

// The first `count` characters of the text.
std::string_view first_characters(std::string_view text, std::size_t count);

}  // namespace korvane::app::diagnostics::redaction
