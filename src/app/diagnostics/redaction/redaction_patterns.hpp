#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/text/regex.hpp"

namespace korvane::app::diagnostics::redaction {

// The fixed patterns of redaction (REDACTION_PATTERNS). The first six serve redact_text, the
// next twenty-two the passes of redact_patterns in their order, the last two only the rules of
// the token and IPv4 passes.
enum class RedactionPattern : std::uint8_t {
  key_material,
  registry_source,
  git_checkout_source,
  toolchain_source,
  own_source_prefix,
  symbol_hash,
  home_path,
  url,
  email,
  plist_identifier,
  device_name_field,
  identifier_field,
  identifier_call,
  coordinate_field,
  coordinate_pair,
  unix_path,
  drive_path,
  unc_path,
  udid,
  uuid,
  jwt,
  hex_literal,
  long_hex,
  token_candidate,
  mac_address,
  ipv4_address,
  ipv6_candidate,
  long_number,
  package_family_name,
  version_label,
};
inline constexpr std::size_t redaction_pattern_count = 30;

// The compiled pattern, compiled once per process on first use (safe when several threads get
// there together). A fixed pattern that does not compile is a broken build: fatal.
const base::text::Regex& redaction_pattern(RedactionPattern pattern);

// Compiles a pattern written in redaction's dialect, where \b separates a word character
// (letter, mark, decimal digit, connector punctuation) from anything else and \s is exactly the
// Unicode White_Space property. Used for the fixed patterns and for the ones built from the
// user's folders, account and phone names.
std::expected<base::text::Regex, std::string> compile_redaction_pattern(std::string_view source);

// `text` escaped to match itself literally inside a pattern.
std::string escape_literal(std::string_view text);

}  // namespace korvane::app::diagnostics::redaction
