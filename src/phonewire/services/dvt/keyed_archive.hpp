#pragma once

// Keyed archives: one property-list value stored as an NSKeyedArchiver object graph in a
// binary property list. The instruments hub carries selectors, service identifiers,
// coordinates and capability dictionaries this way.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "plist/error.hpp"
#include "plist/value.hpp"

namespace phonewire::services::dvt {

// Objects nested deeper than this are refused, by the encoder and the decoder alike.
inline constexpr std::size_t kMaxArchiveDepth = 128;
// Upper bound on the objects one decoded archive may expand to. Objects may be referenced many
// times and each reference becomes a copy, so this bounds the copies.
inline constexpr std::size_t kMaxArchiveExpansion = std::size_t{1} << 18;

// Texts, integers, reals, booleans and data are stored as they are; lists as "NSArray" and
// dictionaries as "NSDictionary" objects. Dates and UIDs have no archived form here and are
// refused.
std::expected<std::vector<std::uint8_t>, plist::Error> archive(const plist::Value& value);

// Reads the value back: references are resolved, string, data, dictionary, array and set
// objects become plain values, other objects stay as their object dictionaries.
std::expected<plist::Value, plist::Error> unarchive(std::span<const std::uint8_t> bytes);

}  // namespace phonewire::services::dvt
