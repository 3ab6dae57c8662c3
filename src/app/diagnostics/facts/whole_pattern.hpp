#pragma once

#include <memory>
#include <string_view>

namespace korvane::app::diagnostics::facts {

// A regular expression that decides whether a text matches it whole (UTF-8, Unicode classes,
// a bounded match). Compiled once; a pattern that does not compile is fatal with `what`.
class WholePattern {
 public:
  WholePattern(std::string_view pattern, std::string_view what);
  ~WholePattern();
  WholePattern(const WholePattern&) = delete;
  WholePattern& operator=(const WholePattern&) = delete;

  // False for a text that is not valid UTF-8.
  bool matches(std::string_view text) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace korvane::app::diagnostics::facts
