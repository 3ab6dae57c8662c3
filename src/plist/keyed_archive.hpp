#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "plist/error.hpp"
#include "plist/value.hpp"

namespace plist {

// Archives a value in the keyed-archive layout, as a binary property list:
// {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": Uid(1)}, "$objects": [...]}.
// "$objects" starts with "$null"; texts, integers, reals, booleans and data are stored as they
// are; a dictionary is stored as {"$class", "NS.keys", "NS.objects"} of class "NSDictionary" and
// an array as {"$class", "NS.objects"} of class "NSArray"; one class object per class name.
// Dates and uids cannot be archived.
Result<std::vector<std::uint8_t>> archive(const Value& value);

// Reads a keyed archive (any property-list format) back to a value: strings, data, dictionaries
// and arrays (sets too, as arrays) by their class names; other objects as they are stored.
// References out of range, cycles and nesting beyond kMaxNestingDepth are errors.
Result<Value> unarchive(std::span<const std::uint8_t> bytes);
// The same for an archive already read into a value.
Result<Value> unarchive_value(const Value& archive);

}  // namespace plist
