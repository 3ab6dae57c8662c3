/*
 * Parses log filter directives and decides whether an event passes. parse splits the text on
 * commas, trims each item and turns it into a target and a threshold using valid_target and
 * parse_threshold. enabled then scans all the directives, keeps the longest one that covers the
 * event's target, and compares the event's level with that directive's threshold.
 */
#include "base/log/filter.hpp"

#include <algorithm>
#include <cctype>

namespace korvane::base::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The threshold a level name stands for; "off" is `off_threshold`.
std::optional<std::uint8_t> parse_threshold(std::string_view text, std::uint8_t off_threshold) {
  // The thresholds are the Level values themselves, from trace 0 to error 4, and names match
  // without regard to case, so "WARN" gives 3.
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error}};
  for (const auto& [name, level] : names) {
    if (equals_ignoring_case(text, name)) return static_cast<std::uint8_t>(level);
  }
  if (equals_ignoring_case(text, "off")) return off_threshold;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

// A directive covers its exact target or one followed by "::", so "korvane_app" covers
// "korvane_app::graphs" but not "korvane_application".
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  const auto rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  // Blank or all-space text gives a filter with no directives, which lets nothing through.
  if (trim(text).empty()) return filter;
  while (true) {
    const auto comma = text.find(',');
    const auto item = trim(text.substr(0, comma));
    // Empty items are skipped, so "info,,warn" and a trailing comma still parse.
    if (!item.empty()) {
      const auto eq = item.find('=');
      Directive directive;
      if (eq == std::string_view::npos) {
        auto threshold = parse_threshold(item, off);
        if (!threshold) return std::nullopt;
        directive.threshold = *threshold;
      } else {
        const auto target = trim(item.substr(0, eq));
        auto threshold = parse_threshold(trim(item.substr(eq + 1)), off);
        // A single malformed item rejects the whole text; it is not just dropped.
        if (!valid_target(target) || !threshold) return std::nullopt;
        directive.target = std::string(target);
        directive.threshold = *threshold;
      }
      filter.directives_.push_back(std::move(directive));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

// Depends on default_text parsing, since the result is dereferenced unchecked.
Filter Filter::default_filter() { return *parse(default_text); }

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // Because the test is >=, a later directive of equal length replaces an earlier one. With
    // "info,korvane_app=debug" and the target "korvane_app::graphs", the second directive wins, so
    // debug (1) passes and trace (0) does not.
    if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best && static_cast<std::uint8_t>(level) >= best->threshold;
}

}  // namespace korvane::base::log
