#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::app::diagnostics::state {

// The user's consent, kept in "settings.json" in the diagnostics folder.
struct Settings {
  std::uint8_t v = 1;        // format version: read, kept and written back, never checked
  bool enabled = true;       // errors are counted and reported, crashes recorded and sent
  bool notice_seen = false;  // nothing is sent before the user has seen the notice

  bool operator==(const Settings&) const = default;
};

std::filesystem::path settings_path(const std::filesystem::path& diagnostics_dir);

// {"v":1,"enabled":true,"notice_seen":false}, compact, keys in that order.
std::string serialize_settings(const Settings& settings);
// All three keys required, others ignored; none when the text does not hold such a record.
std::optional<Settings> parse_settings(std::string_view text);

}  // namespace korvane::app::diagnostics::state
