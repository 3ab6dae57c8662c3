/*
 * Turns the arguments after the program name into one StartMode alternative. Only the first
 * argument picks the mode: invoke, help and version ignore what follows, --automation takes
 * nothing more, and --browser accepts --test-hooks and --port N in any order and any number of
 * times, the last port winning. Anything else becomes a UsageError carrying a one-line message.
 */
#include "shell/command_line.hpp"

#include <charconv>
#include <optional>

namespace korvane::shell {
namespace {

constexpr std::string_view usage = R"(Korvane: makes a connected iPhone report a location chosen on this computer.

Usage:
  korvane                      open the Korvane window
  korvane --automation         open the window for a local WebDriver (WebKitWebDriver) to control;
                               for benchmarks and tests only
  korvane --browser [--port N] serve the interface to a web browser on 127.0.0.1 (port N, or a
                               free one) and print the address to open, token included
  korvane invoke NAME [JSON]   call one command, print its answer as JSON, and exit
  korvane --version            print the version
  korvane --help               print this help

Environment: KORVANE_LOG sets the log filter (korvane_app=debug,...); NO_COLOR=1 turns colour off;
USBMUXD_SOCKET_ADDRESS=IP:PORT reaches the phones through that address.
)";

// Only a whole string of decimal digits is accepted: "8080" gives 8080, "80x" fails the end check,
// "70000" fails the range check, and an empty string or a sign fails in from_chars.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

StartMode parse_command_line(std::span<const std::string_view> arguments) {
  if (arguments.empty()) return StartWindow{};
  const std::string_view first = arguments.front();
  // The name and JSON after "invoke" are left for the invoke entry to read.
  if (first == "invoke") return StartInvoke{};
  if (first == "--help" || first == "-h") return ShowHelp{};
  if (first == "--version") return ShowVersion{};
  if (first == "--automation") {
    if (arguments.size() > 1)
      return UsageError{"unknown option '" + std::string(arguments[1]) + "' for --automation (see korvane --help)"};
    return StartWindow{.automation = true};
  }
  if (first != "--browser") return UsageError{"unknown option '" + std::string(first) + "' (see korvane --help)"};

  StartBrowser browser;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--test-hooks") {
      browser.test_hooks = true;
      continue;
    }
    if (arguments[i] != "--port") {
      return UsageError{"unknown option '" + std::string(arguments[i]) + "' for --browser (see korvane --help)"};
    }
    // "--port" as the last argument has no value to read.
    if (i + 1 == arguments.size()) return UsageError{"--port needs a port number"};
    // The pre-increment consumes the value, so the loop does not read it as an option.
    const auto port = parse_port(arguments[++i]);
    if (!port) return UsageError{"--port needs a port number from 0 to 65535, not '" + std::string(arguments[i]) + "'"};
    browser.port = *port;
  }
  return browser;
}

std::string_view usage_text() { return usage; }

}  // namespace korvane::shell
