/*
 * Converts a Date, held as seconds since 2001, to and from UTC text of the form
 * "YYYY-MM-DDTHH:MM:SSZ" through the std::chrono civil calendar. Formatting floors the seconds,
 * moves them to the Unix epoch with Date::kUnixSecondsAt2001, and splits them into whole days and
 * seconds of the day. Parsing reads fixed-width digit fields, fills left-out fields with defaults,
 * checks them, and builds the Date with Date::from_unix_seconds.
 */
#include "plist/calendar.hpp"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace plist {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// Seconds from 0001-01-01 to 2001-01-01 and from 2001-01-01 to 10000-01-01.
constexpr double kEarliest = -63'113'904'000.0;
constexpr double kLatest = 252'423'993'600.0;

}  // namespace

std::optional<std::string> format_iso8601(Date date) {
  double seconds = std::floor(date.seconds_since_2001);
  // The negated test also refuses NaN, because every comparison with NaN is false. The range is
  // the years 1 to 9999.
  if (!(seconds >= kEarliest && seconds < kLatest)) return std::nullopt;
  auto whole = static_cast<std::int64_t>(seconds) + Date::kUnixSecondsAt2001;
  auto days = whole / kSecondsPerDay;
  auto rest = whole % kSecondsPerDay;
  // Integer division truncates toward zero, so negative totals need a correction. For example, a
  // whole of -1 gives days 0 and rest -1, which becomes days -1 and rest 86399, that is
  // 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rest / 3600,
                     rest / 60 % 60, rest % 60);
}

std::optional<Date> parse_iso8601(std::string_view text) {
  std::size_t at = 0;
  auto number = [&](std::size_t width) -> std::optional<int> {
    if (at + width > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      char c = text[at + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at += width;
    return value;
  };
  auto separator = [&](char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  };

  // Defaults for the left-out parts: month 1, day 1 and a time of 00:00:00.
  int fields[6] = {0, 1, 1, 0, 0, 0};
  static constexpr char kSeparators[6] = {0, '-', '-', 'T', ':', ':'};
  auto year = number(4);
  if (!year) return std::nullopt;
  fields[0] = *year;
  // The loop stops at the first missing separator, and later fields keep their defaults. For
  // example, "2024-05Z" reads the year and month, finds no second '-', keeps day 1, and then needs
  // the 'Z'.
  for (int i = 1; i < 6 && separator(kSeparators[i]); ++i) {
    auto field = number(2);
    if (!field) return std::nullopt;
    fields[i] = *field;
  }
  if (!separator('Z') || at != text.size()) return std::nullopt;

  std::chrono::year_month_day ymd{std::chrono::year{fields[0]}, std::chrono::month{static_cast<unsigned>(fields[1])},
                                  std::chrono::day{static_cast<unsigned>(fields[2])}};
  // ok() checks the month range and the day within that month, leap years included. Year 0 is
  // refused so that parsing accepts the same years 1 to 9999 that formatting writes. A seconds
  // value of 60 is refused.
  if (!ymd.ok() || fields[0] == 0 || fields[3] > 23 || fields[4] > 59 || fields[5] > 59) return std::nullopt;
  std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // Days count from 1970-01-01. For example, 2001-01-01 is day 11323, which gives 978307200
  // seconds at midnight.
  std::int64_t unix_seconds = days * kSecondsPerDay + fields[3] * 3600 + fields[4] * 60 + fields[5];
  return Date::from_unix_seconds(unix_seconds);
}

}  // namespace plist
