#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace korvane::app::diagnostics::redaction {

// The last stage of redaction: twenty-two pattern passes, one after another, that replace
// addresses, identifiers, coordinates, paths, tokens and long numbers with fixed placeholders
// ("<ip>", "<udid>", "<path>", ...) and leave alone what only looks like them (versions,
// loopback addresses, relative paths, earlier placeholders). Invalid UTF-8 is read as U+FFFD.
// A text the engine gives up on (its match limit) comes back as "<withheld>".
std::string redact_patterns(std::string_view text);

// The passes themselves; fails only when the engine gives up on the text, which must be valid
// UTF-8.
std::expected<std::string, std::string> run_pattern_passes(std::string_view text);

// True at the start of the text, or when the character before `start` is neither alphanumeric
// (Unicode), nor "_", nor one of the ASCII characters in `extra`.
bool starts_clear(std::string_view text, std::size_t start, std::string_view extra);

// False when an ASCII letter or digit stands before the match; otherwise true unless one stands
// right after it.
bool stands_alone(std::string_view text, std::size_t start, std::size_t end);

}  // namespace korvane::app::diagnostics::redaction
