#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plist/value.hpp"

namespace plist {

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, the fraction of a second dropped (rounded towards the past).
// Empty for dates outside the years 1 to 9999.
std::optional<std::string> format_iso8601(Date date);

// Reads "YYYY[-MM[-DD[THH[:MM[:SS]]]]]Z" (UTC; left-out parts are the start of their range).
std::optional<Date> parse_iso8601(std::string_view text);

}  // namespace plist
