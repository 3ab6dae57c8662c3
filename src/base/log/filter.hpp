#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/level.hpp"

namespace korvane::base::log {

// A list of "target=level" directives separated by commas. A directive covers its target and
// the target's sub-modules ("korvane_app" covers "korvane_app::graphs"); the longest covering
// directive decides. A bare level is a directive for every target. No directive: nothing passes.
class Filter {
 public:
  static constexpr std::string_view default_text = "korvane_app=info,korvane_core=info";

  // nullopt when any directive fails to parse.
  static std::optional<Filter> parse(std::string_view text);
  static Filter default_filter();

  bool enabled(Level level, std::string_view target) const;

 private:
  // The least level a directive writes; `off` is above every level, so it writes nothing.
  static constexpr std::uint8_t off = static_cast<std::uint8_t>(Level::error) + 1;

  struct Directive {
    std::string target;  // empty: every target
    std::uint8_t threshold = off;
  };
  std::vector<Directive> directives_;
};

}  // namespace korvane::base::log
