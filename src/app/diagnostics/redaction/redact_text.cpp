/*
 * Redacts one free text in fixed stages. A text mentioning key material is withheld whole.
 * Otherwise a Redaction carries the text through phone-name replacements, removal of build-machine
 * prefixes, the user's own folders and name, and finally the pattern passes, and the result is cut
 * to a character cap. RedactContext::build compiles the user-specific patterns from the raw folder
 * and account strings, and short, reserved or invalid ones give absent patterns. Redaction keeps
 * the first engine failure and turns every later step into a no-op, so any failure yields
 * <withheld>.
 */
#include "app/diagnostics/redaction/redact_text.hpp"

#include <algorithm>
#include <array>

#include "app/diagnostics/redaction/characters.hpp"
#include "app/diagnostics/redaction/pattern_passes.hpp"
#include "app/diagnostics/redaction/redaction_patterns.hpp"
#include "app/map/text.hpp"
#include "base/text/unicode.hpp"
#include "base/utf8.hpp"

namespace korvane::app::diagnostics::redaction {
namespace {

using base::text::Regex;
using P = RedactionPattern;

// Returned whole whenever key material is found or any step fails.
constexpr std::string_view withheld = "<withheld>";
// Shorter folder texts (in bytes) and names (in characters) would match all over a text.
constexpr std::size_t min_folder_bytes = 3;
constexpr std::size_t min_name_characters = 3;
// Account names that would turn placeholder words into "<user>" on a second run.
constexpr std::array<std::string_view, 17> reserved_user_names{
    "app", "coordinate", "data", "email", "hex",   "ip",   "iphone", "key",  "mac",
    "name", "number",    "path", "redacted", "token", "user", "udid", "uuid"};

// Compares byte by byte and folds only ASCII letters. Different lengths never match, and non-ASCII
// letters are compared exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Drops the engine's error: a user-derived pattern that does not compile simply leaves that
// replacement out.
std::optional<Regex> compiled_or_absent(const std::string& source) {
  auto regex = compile_redaction_pattern(source);
  return regex ? std::optional<Regex>(std::move(*regex)) : std::nullopt;
}

// A folder in either separator style and any letter case, anywhere in a text.
std::optional<Regex> path_pattern(std::string_view folder) {
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
  // Trailing separators are stripped first, so a folder of `/a/` is two bytes and gives no
  // pattern.
  if (folder.size() < min_folder_bytes) return std::nullopt;
  std::string source = "(?i)";
  // Walks one UTF-8 character at a time, a lead byte plus its continuation bytes, so each
  // character is escaped whole. Each separator matches either '/' or '\', so `C:\Users\Ann` also
  // matches `c:/users/ann`.
  for (std::size_t offset = 0; offset < folder.size();) {
    std::size_t next = offset + 1;
    while (next < folder.size() && (static_cast<unsigned char>(folder[next]) & 0xC0) == 0x80) ++next;
    const auto character = folder.substr(offset, next - offset);
    source += character == "/" || character == "\\" ? R"re([/\\])re" : escape_literal(character);
    offset = next;
  }
  return compiled_or_absent(source);
}

// Trims the name, requires three or more characters and no reserved word, then matches it
// case-insensitively as a whole word, with \b in redaction's Unicode sense. So `ann` is found in
// `ann's` but not in `annual`.
std::optional<Regex> user_pattern(std::string_view name) {
  name = base::text::trim(name);
  if (base::text::count_characters(name) < min_name_characters) return std::nullopt;
  for (const auto reserved : reserved_user_names) {
    if (equals_ignoring_ascii_case(name, reserved)) return std::nullopt;
  }
  return compiled_or_absent(R"re((?i)\b)re" + escape_literal(name) + R"re(\b)re");
}

// A phone name in any letter case, its apostrophes written in any of three ways.
std::optional<Regex> phone_name_pattern(std::string_view name) {
  name = base::text::trim(name);
  if (base::text::count_characters(name) < min_name_characters) return std::nullopt;
  // A name that is just the word iphone, in any case, gives no pattern, since that word is part of
  // the placeholder itself.
  if (name.size() == 6 && equals_ignoring_ascii_case(name, "iphone")) return std::nullopt;
  static constexpr std::array<std::string_view, 3> apostrophes{"'", "\u2018", "\u2019"};
  std::string source = "(?i)";
  for (std::size_t offset = 0; offset < name.size();) {
    std::size_t next = offset + 1;
    while (next < name.size() && (static_cast<unsigned char>(name[next]) & 0xC0) == 0x80) ++next;
    const auto character = name.substr(offset, next - offset);
    // Each of the three apostrophe forms in the name matches any of them, so a name stored with a
    // straight quote still matches a curly one in the text.
    source += std::ranges::find(apostrophes, character) != apostrophes.end() ? "['\u2018\u2019]"
                                                                             : escape_literal(character);
    offset = next;
  }
  return compiled_or_absent(source);
}

// Absent or invalid UTF-8 inputs are dropped before any pattern is built from them.
std::optional<std::string_view> usable(std::optional<std::string_view> text) {
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// A text going through the steps; once the engine gives up, the remaining steps do nothing.
class Redaction {
 public:
  explicit Redaction(std::string text) : text_(std::move(text)) {}

  // On failure the old text is kept, and the flag stops every later replace and the pattern
  // passes.
  void replace(const Regex& regex, const Regex::Rule& rule) {
    if (failed_) return;
    auto next = regex.replace(text_, rule);
    if (next) text_ = std::move(*next);
    failed_ = !next;
  }
  void replace(const Regex& regex, std::string_view replacement) {
    replace(regex, [replacement](const Regex::Match&) { return std::optional<std::string>(replacement); });
  }
  // Replaces the match with its group 1, or nothing if that group did not take part, followed by
  // `suffix`.
  void replace_with_group(const Regex& regex, std::string_view suffix) {
    replace(regex, [suffix](const Regex::Match& m) {
      return std::optional<std::string>(std::string(m.group(1).value_or("")) + std::string(suffix));
    });
  }
  void run_pattern_passes() {
    if (failed_) return;
    auto next = redaction::run_pattern_passes(text_);
    if (next) text_ = std::move(*next);
    failed_ = !next;
  }

  // Callable only on an rvalue, since it moves the text out; gives nullopt if any step failed.
  std::optional<std::string> result() && { return failed_ ? std::nullopt : std::optional(std::move(text_)); }

 private:
  std::string text_;
  bool failed_ = false;
};

std::optional<std::string> redact_valid(const RedactContext& context, std::string text,
                                        std::span<const std::string> names) {
  Redaction redaction(std::move(text));
  for (const auto& name : names) {
    if (!base::is_valid_utf8(name)) continue;
    // Phone names run first, before the user-name step could turn part of a phone name such as
    // `Ann's phone` into `<user>'s phone`, which the phone pattern would no longer match.
    if (const auto pattern = phone_name_pattern(name)) redaction.replace(*pattern, "<iphone name>");
  }

  // Prefixes of the build machine (the package registry and checkouts, the toolchain, our own
  // sources) and the hashes that follow symbol names.
  redaction.replace(redaction_pattern(P::registry_source), "");
  // Keeps only the crate name before the checkout's hash, so a path ending in
  // `/checkouts/foo-1a2b/3c4d/src` becomes `foo/src`.
  redaction.replace_with_group(redaction_pattern(P::git_checkout_source), "/");
  redaction.replace(redaction_pattern(P::toolchain_source), "vornel/");
  // Drops everything before the project's own `crates/` folder and keeps that folder with its
  // tail.
  redaction.replace_with_group(redaction_pattern(P::own_source_prefix), "");
  redaction.replace(redaction_pattern(P::symbol_hash), "");

  // app_data runs before home, so a data folder inside the home folder becomes <app data> rather
  // than ~ plus a tail. The user name comes last, after the folder paths that may contain it.
  if (context.app_data()) redaction.replace(*context.app_data(), "<app data>");
  if (context.home()) redaction.replace(*context.home(), "~");
  if (context.user()) redaction.replace(*context.user(), "<user>");

  redaction.run_pattern_passes();
  return std::move(redaction).result();
}

}  // namespace

RedactContext RedactContext::build(std::optional<std::string_view> home, std::optional<std::string_view> user,
                                   std::optional<std::string_view> app_data) {
  RedactContext context;
  if (const auto folder = usable(app_data)) context.app_data_ = path_pattern(*folder);
  if (const auto folder = usable(home)) context.home_ = path_pattern(*folder);
  if (const auto name = usable(user)) context.user_ = user_pattern(*name);
  return context;
}

std::string redact_text(const RedactContext& context, std::string_view text, std::span<const std::string> names,
                        std::size_t cap) {
  // Key material is checked on the whole lossy text before any redaction; an engine error during
  // that check also withholds the text.
  auto valid = map::utf8_lossy(text);
  const auto key_material = redaction_pattern(P::key_material).search(valid);
  if (!key_material || *key_material) return std::string(withheld);  // whole, never cut
  const auto redacted = redact_valid(context, std::move(valid), names);
  if (!redacted) return std::string(withheld);
  // The cap comes last, so every pattern saw the full text and none missed a value that a cut
  // would have shortened.
  return std::string(first_characters(*redacted, cap));
}

}  // namespace korvane::app::diagnostics::redaction
