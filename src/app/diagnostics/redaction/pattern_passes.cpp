/*
 * Runs a fixed sequence of regex replace passes over a text. Each pass pairs a compiled redaction
 * pattern with a rule that sees each match and either returns a replacement or declines with
 * nullopt, which leaves the match as written. Passes run in the array's order, each over the
 * previous pass's output, so later passes see the placeholders written by earlier ones and must
 * step around them. A rule that consults another pattern records any engine failure in that pass's
 * PassState; run_pattern_passes then fails as a whole, and redact_patterns turns the failure into
 * the withheld text.
 */
#include "app/diagnostics/redaction/pattern_passes.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "app/diagnostics/redaction/characters.hpp"
#include "app/diagnostics/redaction/redaction_patterns.hpp"
#include "app/map/text.hpp"
#include "base/text/unicode.hpp"

namespace korvane::app::diagnostics::redaction {
namespace {

using base::text::Regex;
using P = RedactionPattern;

// Returned by redact_patterns in place of the whole text when any pass fails, so a partly redacted
// text is never returned.
constexpr std::string_view withheld = "<withheld>";
// How far back the IPv4 pass looks for a version label, in characters.
constexpr std::size_t version_label_reach = 24;

// Each test takes an optional character so that the edge of the subject (nullopt) answers false;
// these tests are ASCII-only, unlike base::text::is_alphanumeric.
bool is_ascii_digit(std::optional<char32_t> c) { return c && *c >= '0' && *c <= '9'; }
bool is_ascii_alnum(std::optional<char32_t> c) {
  return c && ((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z'));
}
bool is_hex_digit(std::optional<char32_t> c) {
  return c && ((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f') || (*c >= 'A' && *c <= 'F'));
}
// The cast to char happens only after the code point is known to be below 0x80, so a non-ASCII
// character can never alias one of the listed bytes.
bool is_one_of(std::optional<char32_t> c, std::string_view ascii) {
  return c && *c < 0x80 && ascii.find(static_cast<char>(*c)) != std::string_view::npos;
}

// These look at the characters touching the match in its whole subject, not in the matched text;
// either gives nullopt at the subject's start or end.
std::optional<char32_t> before(const Regex::Match& m) { return character_before(m.subject(), m.begin()); }
std::optional<char32_t> after(const Regex::Match& m) { return character_at(m.subject(), m.end()); }

// Unspecified and loopback literals are kept as written by both IP passes; ipv6_candidate compares
// the text with any %zone still attached.
bool is_local_literal(std::string_view address) {
  return address == "::" || address == "::1" || address == "0.0.0.0" || address == "127.0.0.1";
}

// A rule may consult another pattern; when the engine gives up there, the whole pass fails.
struct PassState {
  std::optional<std::string> failure;
  // Reports whether `text` contains the pattern. An engine error is stored in failure and counts
  // as no match; run_pattern_passes then discards the whole pass and fails.
  bool matches(P pattern, std::string_view text) {
    const auto found = redaction_pattern(pattern).search(text);
    if (!found) {
      failure = found.error();
      return false;
    }
    return *found;
  }
};

using PassRule = std::optional<std::string> (*)(const Regex::Match&, PassState&);

std::optional<std::string> fixed(std::string_view replacement) { return std::string(replacement); }
// Keeps the key as written in group 1, without any surrounding quote, and replaces only its value;
// for example, `serial_number=ABC` becomes `serial_number: <redacted>`.
std::string key_redacted(const Regex::Match& m) { return std::string(*m.group(1)) + ": <redacted>"; }

// A home prefix such as /Users/ann becomes ~ only when no word character, '.', '~' or '-' stands
// right before it. In `/var/Users/x` the 'r' before the match keeps it.
std::optional<std::string> home_path(const Regex::Match& m, PassState&) {
  if (!starts_clear(m.subject(), m.begin(), ".~-")) return std::nullopt;
  return fixed("~");
}

std::optional<std::string> url(const Regex::Match& m, PassState&) {
  std::string out = std::string(*m.group(1)) + std::string(*m.group(2));
  if (const auto path = m.group(3)) out += *path == "/" ? "/" : "/<redacted>";
  return out;
}

// Declines values that start with white space or a quote, leaving them to identifier_field, whose
// value grammar reads quoted strings. Also declines values already redacted.
std::optional<std::string> device_name_field(const Regex::Match& m, PassState&) {
  const auto value = *m.group(2);
  const auto first = character_at(value, 0);
  if (first && (base::text::is_white_space(*first) || *first == '"')) return std::nullopt;
  if (value.starts_with("<redacted>")) return std::nullopt;
  // A word of ASCII letters before a parenthesis: a wrapped value, which the next pass takes.
  const auto parenthesis = value.find('(');
  // Only a non-empty word made only of letters counts, so `Name(x)` is declined but `My Phone (2)`
  // is redacted, because its text before '(' contains spaces.
  if (parenthesis != std::string_view::npos && parenthesis > 0) {
    const auto word = value.substr(0, parenthesis);
    if (std::ranges::all_of(word, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); })) {
      return std::nullopt;
    }
  }
  return key_redacted(m);
}

// The whole text must parse as a double; trailing characters, an empty text or a range error give
// nullopt.
std::optional<double> parse_decimal(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A pair such as `48.85, 2.35` becomes <coordinate> only if it is not cut from a longer number: no
// digit or '.' may come before it and no '.' after it. Both parts must also be within ±180, so
// `190.00, 5.00` is kept.
std::optional<std::string> coordinate_pair(const Regex::Match& m, PassState&) {
  const auto previous = before(m);
  if (is_ascii_digit(previous) || previous == U'.' || after(m) == U'.') return std::nullopt;
  const auto first = parse_decimal(*m.group(1));
  const auto second = parse_decimal(*m.group(2));
  if (!first || !second || std::fabs(*first) > 180 || std::fabs(*second) > 180) return std::nullopt;
  return fixed("<coordinate>");
}

// The template characters join word characters and '_' as things that must not stand right before
// the path. With unix_path's set, `./build/out` and `~/x` are kept, while `see /etc/hosts` becomes
// `see <path>`.
template <char... Extra>
std::optional<std::string> path_after_clear_start(const Regex::Match& m, PassState&) {
  // The trailing NUL ends the array as a C string, so it converts to a view of just the template
  // characters; drive_path's empty pack gives an empty view.
  static constexpr char extra[] = {Extra..., '\0'};
  if (!starts_clear(m.subject(), m.begin(), extra)) return std::nullopt;
  return fixed("<path>");
}

// Replaces only when no ASCII letter or digit touches the match on either side, so a hex run
// inside a longer word is left whole.
template <const char* Placeholder>
std::optional<std::string> when_alone(const Regex::Match& m, PassState&) {
  if (!stands_alone(m.subject(), m.begin(), m.end())) return std::nullopt;
  return fixed(Placeholder);
}

template <const char* Placeholder>
std::optional<std::string> always(const Regex::Match&, PassState&) {
  return fixed(Placeholder);
}

std::optional<std::string> always_key_redacted(const Regex::Match& m, PassState&) { return key_redacted(m); }
std::optional<std::string> coordinate_field(const Regex::Match& m, PassState&) {
  // The quote that opens the field stays when a word runs right up to it: without it, that word
  // would be glued to the field's name and no longer stand alone for the passes after this one.
  const bool keep_quote = m.text().starts_with('"') && is_ascii_alnum(before(m));
  // Group 1 is the key as written, so `"lat": 48.8` becomes `lat: <coordinate>`. A value that is
  // already <coordinate> is rewritten to the same form.
  return std::string(keep_quote ? "\"" : "") + std::string(*m.group(1)) + ": <coordinate>";
}

// A run of 24 or more token characters becomes <token> only under three conditions: no letter,
// digit, '+', '-', '_' or '=' follows it; it mixes upper case, lower case and digits; and it is
// not, as a whole, a package family name. A run of lower-case letters alone is kept.
std::optional<std::string> token_candidate(const Regex::Match& m, PassState& state) {
  if (is_ascii_alnum(after(m)) || is_one_of(after(m), "+-_=")) return std::nullopt;
  bool upper = false, lower = false, digit = false;
  for (const char c : m.text()) {
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
    digit = digit || (c >= '0' && c <= '9');
  }
  if (!upper || !lower || !digit) return std::nullopt;
  // If the engine fails here, matches returns false and a replacement is produced, but the
  // recorded failure makes run_pattern_passes throw the pass away.
  if (state.matches(P::package_family_name, m.text())) return std::nullopt;
  return fixed("<token>");
}

// Declined when a hex digit, ':' or '-' touches either side, so six pairs cut from a longer colon-
// or dash-separated hex run stay as they are.
std::optional<std::string> mac_address(const Regex::Match& m, PassState&) {
  const auto next_to_address = [](std::optional<char32_t> c) { return is_hex_digit(c) || is_one_of(c, ":-"); };
  if (next_to_address(before(m)) || next_to_address(after(m))) return std::nullopt;
  return fixed("<mac>");
}

std::optional<std::string> ipv4_address(const Regex::Match& m, PassState& state) {
  const auto subject = m.subject();
  // A '.' before the address counts like a word character, so the tail of a longer dotted number
  // is not taken.
  if (!starts_clear(subject, m.begin(), ".")) return std::nullopt;
  const auto next = after(m);
  // A following digit, or a '.' followed by a digit, marks a longer dotted number such as
  // 1.2.3.4.5, which is kept. A sentence-ending '.' after the address does not stop the
  // replacement.
  if (is_ascii_digit(next) || (next == U'.' && is_ascii_digit(character_at(subject, m.end() + 1)))) {
    return std::nullopt;
  }
  for (std::size_t group = 1; group <= 4; ++group) {
    const auto part = *m.group(group);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc{} || end != part.data() + part.size() || value > 255) return std::nullopt;
  }
  if (is_local_literal(m.text())) return std::nullopt;
  const auto label_start = characters_back(subject, m.begin(), version_label_reach);
  if (state.matches(P::version_label, subject.substr(label_start, m.begin() - label_start))) return std::nullopt;
  return fixed("<ip>");
}

// The pieces of `text` between the non-overlapping occurrences of `separator`, empty ones kept.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Searching resumes after the whole separator, so splitting `a:::b` on `::` gives `a` and `:b`.
  for (auto at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + separator.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// Requires a colon, at least one decimal digit, at most one '::', and groups of one to four hex
// digits. There must be at least two groups: exactly eight without '::', or fewer than eight with
// it. So `fe80::1` (two groups) passes, while `dead:beef` fails for lack of a decimal digit.
bool is_ipv6_address(std::string_view address) {
  if (address.find(':') == std::string_view::npos) return false;
  if (address.find_first_of("0123456789") == std::string_view::npos) return false;
  const auto halves = split(address, "::");
  if (halves.size() > 2) return false;
  std::size_t groups = 0;
  for (const auto half : halves) {
    if (half.empty()) continue;
    for (const auto group : split(half, ":")) {
      if (group.empty() || group.size() > 4) return false;
      for (const char c : group) {
        if (!is_hex_digit(static_cast<char32_t>(static_cast<unsigned char>(c)))) return false;
      }
      ++groups;
    }
  }
  if (groups < 2) return false;
  return halves.size() == 2 ? groups < 8 : groups == 8;
}

// Declines a candidate that continues a word, address or scope: ':', '.', '%' or a word character
// before it, or a letter, digit, '_', ':' or '%' after it. It also keeps loopback literals and
// validates only the part before any %zone suffix, which is replaced along with the address.
std::optional<std::string> ipv6_candidate(const Regex::Match& m, PassState&) {
  if (!starts_clear(m.subject(), m.begin(), ":.%")) return std::nullopt;
  const auto next = after(m);
  if (next && (base::text::is_alphanumeric(*next) || is_one_of(next, "_:%"))) return std::nullopt;
  if (is_local_literal(m.text())) return std::nullopt;
  if (!is_ipv6_address(m.text().substr(0, m.text().find('%')))) return std::nullopt;
  return fixed("<ip>");
}

// Named char arrays, so that their addresses can be the const char* template arguments of
// when_alone and always.
constexpr char udid_placeholder[] = "<udid>";
constexpr char uuid_placeholder[] = "<uuid>";
constexpr char hex_placeholder[] = "<hex>";
constexpr char token_placeholder[] = "<token>";
constexpr char email_placeholder[] = "<email>";
constexpr char number_placeholder[] = "<number>";

struct Pass {
  P pattern;
  PassRule rule;
};

// Keyed fields, URLs and specific formats come before the generic path, hex, token and number
// passes. This way a value is replaced in its context first, and later passes see placeholders
// instead of the raw value. For example, a 40-digit udid is caught before long_hex could make it
// <hex>.
constexpr std::array<Pass, 22> passes{{
    {P::home_path, home_path},
    {P::url, url},
    {P::email, always<email_placeholder>},
    {P::plist_identifier, always_key_redacted},
    {P::device_name_field, device_name_field},
    {P::identifier_field, always_key_redacted},
    {P::identifier_call, always_key_redacted},
    {P::coordinate_field, coordinate_field},
    {P::coordinate_pair, coordinate_pair},
    {P::unix_path, path_after_clear_start<'.', '~', ':', '/', '<', '>', '\\', '-'>},
    {P::drive_path, path_after_clear_start<>},
    {P::unc_path, path_after_clear_start<'\\'>},
    {P::udid, when_alone<udid_placeholder>},
    {P::uuid, when_alone<uuid_placeholder>},
    {P::jwt, always<token_placeholder>},
    {P::hex_literal, always<hex_placeholder>},
    {P::long_hex, when_alone<hex_placeholder>},
    {P::token_candidate, token_candidate},
    {P::mac_address, mac_address},
    {P::ipv4_address, ipv4_address},
    {P::ipv6_candidate, ipv6_candidate},
    {P::long_number, always<number_placeholder>},
}};

}  // namespace

bool starts_clear(std::string_view text, std::size_t start, std::string_view extra) {
  const auto previous = character_before(text, start);
  if (!previous) return true;
  // Uses the Unicode alphanumeric test, unlike stands_alone's ASCII one, so a match glued to a
  // non-ASCII letter is also declined.
  return !(base::text::is_alphanumeric(*previous) || *previous == U'_' || is_one_of(previous, extra));
}

bool stands_alone(std::string_view text, std::size_t start, std::size_t end) {
  // Checks only ASCII letters and digits, so punctuation, other placeholders' brackets or
  // non-ASCII letters next to the match do not stop a replacement.
  if (is_ascii_alnum(character_before(text, start))) return false;
  return !is_ascii_alnum(character_at(text, end));
}

// The text is copied once and then moved from pass to pass. An engine error, whether from replace
// itself or recorded by a rule, ends the run immediately with that error.
std::expected<std::string, std::string> run_pattern_passes(std::string_view text) {
  std::string current(text);
  for (const auto& pass : passes) {
    PassState state;
    auto next = redaction_pattern(pass.pattern).replace(current, [&](const Regex::Match& m) {
      // Once a rule has recorded a failure, the remaining matches of this pass are kept without
      // calling the rule again.
      return state.failure ? std::nullopt : pass.rule(m, state);
    });
    if (!next) return std::unexpected(next.error());
    if (state.failure) return std::unexpected(*state.failure);
    current = std::move(*next);
  }
  return current;
}

std::string redact_patterns(std::string_view text) {
  // utf8_lossy comes first because run_pattern_passes needs valid UTF-8; any failure gives up the
  // whole text rather than a partly redacted one.
  auto redacted = run_pattern_passes(map::utf8_lossy(text));
  return redacted ? std::move(*redacted) : std::string(withheld);
}

}  // namespace korvane::app::diagnostics::redaction
