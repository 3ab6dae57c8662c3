#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "base/utf8.hpp"

namespace korvane::app::map {

// The value of an environment variable as text; nothing when it is unset or not valid UTF-8.
inline std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace korvane::app::map
