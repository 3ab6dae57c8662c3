/*
 * Holds the source text of every fixed redaction pattern and compiles each lazily, once per
 * process, through a translator from redaction's dialect to the engine's. to_engine_syntax
 * rewrites \s, \S and \b into explicit Unicode classes and lookarounds, and tracks whether it is
 * inside a bracket class; everything else passes through unchanged. redaction_pattern caches one
 * compiled Regex per enumerator behind its own once_flag. escape_literal lets callers embed the
 * user's own text in patterns of the same dialect.
 */
#include "app/diagnostics/redaction/redaction_patterns.hpp"

#include <array>
#include <mutex>
#include <optional>

#include "base/panic.hpp"

namespace korvane::app::diagnostics::redaction {
namespace {

// Key spellings with optional underscores, shared by the plist, field and call patterns. Each of
// them wraps it in a capture group, so the key survives as group 1.
constexpr std::string_view identifier_keys =
    R"re(serial(?:_?number)?|udid|unique_?device_?id|ecid|unique_?chip_?id|device_?name|wi_?fi_?(?:mac_?)?address|bluetooth_?address|host_?id|system_?buid)re";
constexpr std::string_view quoted_string = R"re("(?:[^"\\]|\\.)*")re";

// A value is one of four forms: a call of a letter word with a quoted or bare argument; a quoted
// string; an earlier <redacted>; or a bare run that stops at a separator, white space, quote or
// closing bracket.
std::string identifier_value() {
  return std::string(R"re([A-Za-z]+\(\s*(?:)re") + std::string(quoted_string) + R"re(|[^\s,;)]*)\s*\)|)re" +
         std::string(quoted_string) + R"re(|<redacted>|[^\s,;)}\]"]+)re";
}

// Each enumerator has its own case; the final empty return is reached only by a value outside the
// enumeration.
std::string source_of(RedactionPattern pattern) {
  using P = RedactionPattern;
  const std::string keys(identifier_keys);
  switch (pattern) {
    case P::key_material:
      return R"re((?i)-----BEGIN [A-Z0-9 ]+-----|(?:host|root|device)_?(?:private_?key|certificate)|escrow_?bag|device_?public_?key)re";
    case P::registry_source: return R"re(\S*[/\\]\.tamber[/\\]registry[/\\]src[/\\][^/\\\s]+[/\\])re";
    case P::git_checkout_source:
      return R"re(\S*[/\\]\.tamber[/\\]git[/\\]checkouts[/\\]([^/\\\s]+?)-[0-9a-f]+[/\\][0-9a-f]+[/\\])re";
    case P::toolchain_source: return R"re(/vornel/[0-9a-f]+/)re";
    case P::own_source_prefix: return R"re(\S*?[/\\](crates[/\\]korvane-))re";
    case P::symbol_hash: return R"re(::h[0-9a-f]{16}\b)re";
    case P::home_path: return R"re(/(?:Users|home)/[^/\\\s"'<>:]+|[A-Za-z]:[\\/]+Users[\\/]+[^/\\\s"'<>:]+)re";
    case P::url:
      return R"re((?i)\b([a-z][a-z0-9+.-]*://)(?:[^\s/?#"'<>@]*@)?([^\s/?#"'<>@]+)(/<redacted>|[/?#][^\s"'<>()]*)?)re";
    case P::email: return R"re([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})re";
    case P::plist_identifier:
      return R"re((?i)<key>\s*()re" + keys +
             R"re()\s*</key>\s*<(?:string|integer|data)>[^<]*</(?:string|integer|data)>)re";
    case P::device_name_field: return R"re((?i)"?\b(device_?name)\b"?\s*[:=]\s*([^,;\n\r)}\]]+))re";
    case P::identifier_field: return R"re((?i)"?\b()re" + keys + R"re()\b"?\s*[:=]\s*(?:)re" + identifier_value() + ")";
    case P::identifier_call:
      return R"re((?i)"?\b()re" + keys + R"re()\b"?\(\s*(?:)re" + std::string(quoted_string) +
             R"re(|<redacted>|[^\s,;)]+)\s*\))re";
    case P::coordinate_field:
      return R"re((?i)"?\b(lat|latitude|lon|lng|longitude)\b"?\s*[:=]\s*(?:<coordinate>|-?\d{1,3}(?:\.\d+)?))re";
    // Both numbers need two or more decimals, so `1.5, 2.5` is kept.
    case P::coordinate_pair: return R"re((-?\d{1,3}\.\d{2,})\s*,\s*(-?\d{1,3}\.\d{2,}))re";
    case P::unix_path: return R"re(/[^\s"'<>(),;:]+)re";
    case P::drive_path: return R"re([A-Za-z]:[\\/][^\s"'<>|]*)re";
    case P::unc_path: return R"re(\\\\[^\s"'<>|\\]+\\[^\s"'<>|]*)re";
    case P::udid: return R"re([0-9A-Fa-f]{40}|[0-9A-Fa-f]{8}-[0-9A-Fa-f]{16})re";
    case P::uuid: return R"re([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})re";
    case P::jwt: return R"re(\beyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]*)re";
    case P::hex_literal: return R"re(\b0x[0-9A-Fa-f]{9,}\b)re";
    case P::long_hex: return R"re([0-9A-Fa-f]{32,})re";
    // Up to two trailing '=' are taken with the run, as in padded base64.
    case P::token_candidate: return R"re([A-Za-z0-9+_-]{24,}={0,2})re";
    case P::mac_address: return R"re([0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}|[0-9A-Fa-f]{2}(?:-[0-9A-Fa-f]{2}){5})re";
    case P::ipv4_address: return R"re((\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3}))re";
    case P::ipv6_candidate: return R"re([0-9A-Fa-f:]{2,39}(?:%[A-Za-z0-9._]+)?)re";
    case P::long_number: return R"re(\d{12,})re";
    // Anchored at both ends, because token_candidate tests it against one whole match.
    case P::package_family_name: return R"re(^[A-Za-z0-9]+_[a-z0-9]{13}$)re";
    // Anchored at the end, because ipv4_address tests it on the text that ends right where the
    // address begins.
    case P::version_label: return R"re((?i)(?:version|build|itunes|devices|service)\s*[:=]?\s*$)re";
  }
  return {};
}

// The engine's \w, \s and \b differ from redaction's at the edges (marks, other numbers, one
// Mongolian separator), so the dialect spells them out.
constexpr std::string_view word_character = R"re([\p{L}\p{M}\p{Nd}\p{Pc}])re";
constexpr std::string_view white_space_members =
    R"re(\t-\r\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})re";

// A boundary is a word character behind and none ahead, or the reverse. At either end of the text
// the lookbehind or lookahead sees nothing, so a word there still gets a boundary.
std::string word_boundary() {
  const std::string w(word_character);
  return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
}

// Inside a class, \s becomes the bare member list so that it merges with the class; outside, it is
// wrapped in brackets. \S and \b inside a class are copied unchanged, as are all other escapes.
std::string to_engine_syntax(std::string_view source) {
  static const std::string boundary = word_boundary();
  const std::string space(white_space_members);
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '\\' && i + 1 < source.size()) {
      const char escaped = source[++i];
      if (escaped == 's') {
        out += in_class ? space : "[" + space + "]";
      } else if (escaped == 'S' && !in_class) {
        out += "[^" + space + "]";
      } else if (escaped == 'b' && !in_class) {
        out += boundary;
      } else {
        out += c;
        out += escaped;
      }
      continue;
    }
    out += c;
    // A '^' and a ']' right after the opening bracket are copied at once, so that the ']' is not
    // taken as the end of the class.
    if (!in_class && c == '[') {
      in_class = true;
      if (i + 1 < source.size() && source[i + 1] == '^') out += source[++i];
      if (i + 1 < source.size() && source[i + 1] == ']') out += source[++i];  // a literal "]" first
    } else if (in_class && c == ']') {
      in_class = false;
    }
  }
  return out;
}

}  // namespace

std::expected<base::text::Regex, std::string> compile_redaction_pattern(std::string_view source) {
  return base::text::Regex::compile(to_engine_syntax(source));
}

// Letters, digits and every non-ASCII byte pass unchanged, so UTF-8 sequences stay whole.
// Printable ASCII punctuation and space get a backslash. Control bytes become \x{hh}, so a tab
// becomes \x{09}.
std::string escape_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = byte >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!plain && byte >= 0x20 && byte < 0x7F) out += '\\';  // ASCII punctuation and space
    if (byte < 0x20 || byte == 0x7F) {                        // control characters by code
      static constexpr char digits[] = "0123456789abcdef";
      out += "\\x{";
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
      out += '}';
      continue;
    }
    out += c;
  }
  return out;
}

// Each enumerator's index selects its own once_flag and slot, so patterns compile independently
// and only the first caller of each pays for compiling it. The returned reference stays valid for
// the rest of the process.
const base::text::Regex& redaction_pattern(RedactionPattern pattern) {
  static std::array<std::once_flag, redaction_pattern_count> once;
  static std::array<std::optional<base::text::Regex>, redaction_pattern_count> compiled;
  const auto index = static_cast<std::size_t>(pattern);
  std::call_once(once[index], [&] {
    auto regex = compile_redaction_pattern(source_of(pattern));
    if (!regex) base::panic("a redaction pattern compiles");
    compiled[index].emplace(std::move(*regex));
  });
  return *compiled[index];
}

}  // namespace korvane::app::diagnostics::redaction
