/*
 * Defines the log levels, whose numeric order the filter uses as thresholds, and their upper-case
 * display names.
 */
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::base::log {

// Ordered from most to least verbose.
enum class Level : std::uint8_t { trace, debug, info, warn, error };

constexpr std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

}  // namespace korvane::base::log
