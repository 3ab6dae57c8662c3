/*
 * Converts the consent settings to and from the compact JSON of "settings.json". Writing uses a
 * fixed key order; parsing requires all three keys with exact types, so written settings read back
 * equal.
 */
#include "app/diagnostics/state/settings.hpp"

#include "base/json/strict.hpp"

namespace korvane::app::diagnostics::state {

std::filesystem::path settings_path(const std::filesystem::path& diagnostics_dir) {
  return diagnostics_dir / "settings.json";
}

std::string serialize_settings(const Settings& settings) {
  // `v` is a uint8_t, so this writes a number from 0 to 255.
  std::string out = "{\"v\":" + std::to_string(settings.v);
  out += settings.enabled ? ",\"enabled\":true" : ",\"enabled\":false";
  out += settings.notice_seen ? ",\"notice_seen\":true}" : ",\"notice_seen\":false}";
  return out;
}

std::optional<Settings> parse_settings(std::string_view text) {
  auto parsed = base::json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto v = parsed->find("v");
  const auto enabled = parsed->find("enabled");
  const auto notice_seen = parsed->find("notice_seen");
  if (v == parsed->end() || enabled == parsed->end() || notice_seen == parsed->end()) return std::nullopt;
  const auto version = base::json::as_u64(*v);
  // `v` must fit the uint8_t field, so {"v":256,...} gives none and the load falls back to
  // defaults; the two flags must be true or false, not 0 or 1.
  if (!version || *version > 255 || !enabled->is_boolean() || !notice_seen->is_boolean()) return std::nullopt;
  return Settings{static_cast<std::uint8_t>(*version), enabled->get<bool>(), notice_seen->get<bool>()};
}

}  // namespace korvane::app::diagnostics::state
