#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::shell {

// The ways to start Korvane.
struct StartWindow {
  bool automation = false;  // --automation: a local WebDriver may control the page (benchmarks and tests)
};
struct StartBrowser {
  std::uint16_t port = 0;   // 0: a free port
  bool test_hooks = false;  // --test-hooks: dialogs, clipboard and links are recorded, not carried out
};
struct StartInvoke {};  // `korvane invoke NAME [JSON]`, read by the invoke entry itself
struct ShowHelp {};
struct ShowVersion {};
struct UsageError {
  std::string message;  // one line, without the program name
};
using StartMode = std::variant<StartWindow, StartBrowser, StartInvoke, ShowHelp, ShowVersion, UsageError>;

// Reads the arguments after the program name.
StartMode parse_command_line(std::span<const std::string_view> arguments);

// What `korvane --help` prints.
std::string_view usage_text();

}  // namespace korvane::shell
