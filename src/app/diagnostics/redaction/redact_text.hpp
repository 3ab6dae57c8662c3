#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/text/regex.hpp"

namespace korvane::app::diagnostics::redaction {

// What redaction knows of the user's own computer: patterns for the application's local data
// folder ("<app data>"), the home folder ("~") and the account name ("<user>"). Any of them may
// be missing; a missing one is skipped. It never changes once built; copies are equal values.
class RedactContext {
 public:
  RedactContext() = default;

  // Absent, empty or invalid UTF-8 texts give absent patterns, as do folders of fewer than three
  // bytes (trailing separators aside), names of fewer than three characters (Unicode white
  // space trimmed) and names that are words of the placeholders themselves ("user", "path", ...).
  static RedactContext build(std::optional<std::string_view> home, std::optional<std::string_view> user,
                             std::optional<std::string_view> app_data);

  const std::optional<base::text::Regex>& app_data() const { return app_data_; }
  const std::optional<base::text::Regex>& home() const { return home_; }
  const std::optional<base::text::Regex>& user() const { return user_; }

 private:
  std::optional<base::text::Regex> app_data_;
  std::optional<base::text::Regex> home_;
  std::optional<base::text::Regex> user_;
};

// Every free text of an error report or crash record goes through here before it is stored or
// sent. In order: a text that mentions key material becomes "<withheld>" (and nothing else
// happens); the phone names become "<iphone name>"; build-machine path prefixes and symbol
// hashes go; the user's folders and name are replaced; the pattern passes run; the result is cut
// to `cap` characters. Never fails: a text the engine gives up on becomes "<withheld>".
std::string redact_text(const RedactContext& context, std::string_view text, std::span<const std::string> names,
                        std::size_t cap);

}  // namespace korvane::app::diagnostics::redaction
