#pragma once

#include <cstddef>

namespace plist {

// Containers nested deeper than this are refused by every reader (a nesting level is one array
// or dictionary).
inline constexpr std::size_t kMaxNestingDepth = 256;

// Upper bound on the values one document may decode to. A binary property list may reference
// the same object many times; each reference becomes a copy, so the bound applies to copies.
inline constexpr std::size_t kMaxDecodedValues = std::size_t{1} << 20;

// Bytes of text and data the copies of a binary property list may add beyond its own size.
inline constexpr std::size_t kMaxExpandedBytes = std::size_t{64} << 20;

}  // namespace plist
