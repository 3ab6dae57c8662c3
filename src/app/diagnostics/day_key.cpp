/*
 * Builds UTC calendar-day keys of the form YYYY-MM-DD, and random identifiers of 32 hex digits.
 */
#include "app/diagnostics/day_key.hpp"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdio>

#include "base/panic.hpp"

namespace korvane::app::diagnostics {

std::string utc_day_key(base::WallTime now) {
  // A time before the epoch is clamped to it and gives "1970-01-01"; otherwise the time is floored
  // to whole UTC days.
  const auto day = std::chrono::floor<std::chrono::days>(std::max(now, base::WallTime{}));
  const std::chrono::year_month_day date{std::chrono::sys_days{day.time_since_epoch()}};
  std::array<char, 16> text{};
  const int length = std::snprintf(text.data(), text.size(), "%04d-%02u-%02u", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return std::string(text.data(), static_cast<std::size_t>(length));
}

std::string utc_day_key_days_ago(base::WallTime now) {
  // The key of the day that lies day_retention_seconds before now.
  return utc_day_key(now - std::chrono::seconds(day_retention_seconds));
}

std::string random_hex_id() {
  std::array<unsigned char, 16> bytes{};
  // 16 random bytes give 32 lower-case hex digits, high nibble first; when the random source
  // fails, the process panics instead of returning an identifier.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) base::panic("no random source for an identifier");
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

}  // namespace korvane::app::diagnostics
