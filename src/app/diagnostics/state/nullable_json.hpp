#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/write.hpp"

namespace korvane::app::diagnostics::state {

// Appends the value, or null when there is none.
inline void append_nullable(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    base::json::append_string(out, *text);
  } else {
    out += "null";
  }
}

inline void append_nullable(std::string& out, const std::optional<std::uint64_t>& number) {
  out += number ? std::to_string(*number) : std::string("null");
}

}  // namespace korvane::app::diagnostics::state
