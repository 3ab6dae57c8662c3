#pragma once

#include <string>

#include "base/clock.hpp"

namespace korvane::app::diagnostics {

// How far back a day may lie and still be sent: 34 days, in seconds.
inline constexpr std::int64_t day_retention_seconds = 2'937'600;

// The UTC date of `now` as YYYY-MM-DD; instants before 1970 give "1970-01-01". Keys of the daily
// ledgers sort in date order as bytes.
std::string utc_day_key(base::WallTime now);
// The key of the instant 34 days before `now`, with the same clamp.
std::string utc_day_key_days_ago(base::WallTime now);

// 16 bytes from a cryptographically strong generator as 32 lowercase hexadecimal digits.
std::string random_hex_id();

}  // namespace korvane::app::diagnostics
