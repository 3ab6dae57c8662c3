#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::base::text {

// A compiled regular expression (PCRE2) over UTF-8 text: Perl syntax, Unicode-aware \d, \s,
// \w and \b, case-insensitive matching with Unicode case folding under (?i), "$" only at the very
// end of the subject, leftmost-first alternation. Every search is bounded by a match limit, so
// no subject can make a search run away; a search that reaches the limit reports it instead of
// a match. Copies share the compiled code, which is read-only: any thread may search with any
// copy at the same time.
class Regex {
 public:
  // The compiler's message, with the offset in the pattern where it stopped.
  static std::expected<Regex, std::string> compile(std::string_view pattern);

  // One match inside a subject. Offsets are byte offsets into the subject.
  class Match {
   public:
    std::string_view subject() const { return subject_; }
    std::size_t begin() const { return offsets_[0]; }
    std::size_t end() const { return offsets_[1]; }
    std::string_view text() const { return subject_.substr(begin(), end() - begin()); }
    // The text of capture group `index`, or none when the group took no part in the match.
    std::optional<std::string_view> group(std::size_t index) const;

   private:
    friend class Regex;
    Match(std::string_view subject, const std::size_t* offsets, std::size_t pairs)
        : subject_(subject), offsets_(offsets), pairs_(pairs) {}
    std::string_view subject_;
    const std::size_t* offsets_;
    std::size_t pairs_;
  };

  // Decides what becomes of one match: its replacement, or none to keep it as it is.
  using Rule = std::function<std::optional<std::string>(const Match&)>;

  // The subject with every non-overlapping match, found from left to right (each search goes on
  // where the previous match ended), replaced as `rule` decides. Fails when the subject is not
  // valid UTF-8 or a search reaches the match limit.
  std::expected<std::string, std::string> replace(std::string_view subject, const Rule& rule) const;

  // Whether the pattern matches anywhere in the subject; fails as `replace` does.
  std::expected<bool, std::string> search(std::string_view subject) const;

 private:
  struct Compiled;
  explicit Regex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace korvane::base::text
