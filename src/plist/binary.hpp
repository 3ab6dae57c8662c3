#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "plist/error.hpp"
#include "plist/value.hpp"

namespace plist {

inline constexpr std::string_view kBinaryMagic = "bplist00";

// Writes a binary property list ("bplist00"). Equal texts, numbers, dates and data are stored
// once and shared; arrays and dictionaries are always stored apiece. Objects are laid out
// depth-first, dictionary keys before dictionary values, and references and offsets use the
// narrowest width that fits.
std::vector<std::uint8_t> write_binary(const Value& value);

// Reads a binary property list. Every offset, count and reference is checked against the
// document; reference cycles, nesting beyond kMaxNestingDepth and expansion beyond the decoded
// limits are refused, as are null and set objects and non-text dictionary keys.
Result<Value> read_binary(std::span<const std::uint8_t> bytes, ReadOptions options = {});

}  // namespace plist
