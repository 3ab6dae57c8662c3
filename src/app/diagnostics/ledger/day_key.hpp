#pragma once

#include <string>

#include "base/clock.hpp"

namespace korvane::app::diagnostics::ledger {

// How far back the counts ledger keeps days: 34 days.
inline constexpr std::chrono::seconds oldest_day_age{2'937'600};

// The UTC calendar date of `now` as YYYY-MM-DD; a time before 1970 gives "1970-01-01". Keys
// compare as byte strings in chronological order.
std::string utc_day_key(base::WallTime now);

// The key of the moment 34 days before `now`: the oldest day the ledger keeps.
std::string utc_day_key_days_ago(base::WallTime now);

// 16 bytes of the thread's cryptographically strong generator as 32 lower-case hex digits: the
// receipt id of a day's counts and the id of each error report.
std::string random_hex_id();

// Whole Unix seconds of `now`; 0 before 1970.
std::uint64_t unix_seconds(base::WallTime now);

}  // namespace korvane::app::diagnostics::ledger
