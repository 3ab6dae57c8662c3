#pragma once

#include <expected>
#include <string_view>
#include <system_error>

namespace korvane::platform {

// The desktop's clipboard, as commands use it. The shell that runs the application registers
// its own with the application's shared objects; the browser shell records the texts instead.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::expected<void, std::error_code> write_text(std::string_view text) = 0;
};

}  // namespace korvane::platform
