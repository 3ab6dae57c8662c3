/*
 * Turns wall-clock times into the ledger's UTC day keys and whole Unix seconds, and makes random
 * hex ids from OpenSSL's generator; the days-ago key reuses the same day-key formatting after
 * subtracting the ledger's keep age.
 */
#include "app/diagnostics/ledger/day_key.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>

#include "base/panic.hpp"

namespace korvane::app::diagnostics::ledger {

std::string utc_day_key(base::WallTime now) {
  using namespace std::chrono;
  auto days = floor<std::chrono::days>(now);
  // sys_days{} is the epoch, so any earlier day is clamped to it.
  if (days < sys_days{}) days = sys_days{};
  const year_month_day date{days};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

std::string utc_day_key_days_ago(base::WallTime now) {
  return utc_day_key(now - std::chrono::duration_cast<base::WallTime::duration>(oldest_day_age));
}

std::string random_hex_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) base::panic("no random source for an id");
  static constexpr char digits[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (const unsigned char byte : bytes) {
    // High nibble first, so byte 0xA7 becomes "a7".
    id += digits[byte >> 4];
    id += digits[byte & 0x0F];
  }
  return id;
}

std::uint64_t unix_seconds(base::WallTime now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Negative counts from pre-1970 times clamp to 0 instead of wrapping in the unsigned cast.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace korvane::app::diagnostics::ledger
