#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::app::diagnostics::facts {

// The computer as error reports describe it; read once when the diagnostics state is built.
struct ComputerFacts {
  std::string platform;    // "linux"
  std::string os_version;  // the kernel's release numbers, e.g. "6.1.0"; "unknown" when unreadable
  std::string arch;        // the machine's architecture as the kernel names it, e.g. "x86_64"
  std::string webview;     // the web view's version, e.g. "2.44.2", or "unknown"

  bool operator==(const ComputerFacts&) const = default;
};

// The longest web view version text kept.
inline constexpr std::size_t max_webview_version = 24;

// Called by the shell that shows the page, before set-up, with the version of its web view as
// the shell reads it at run time. A shell that cannot tell (the browser shell) does not call
// it, and the version is "unknown". The first value given is kept.
void provide_webview_version(std::string version);

// The version text when it is 1 to 24 digits and points, else "unknown".
std::string webview_or_unknown(std::optional<std::string_view> version);
// "6.1.0" out of "6.1.0-18-amd64": the leading numbers and points of a kernel release (local
// suffixes may name the machine); "unknown" when it starts with neither.
std::string kernel_version(std::string_view release);

// The facts of this computer: the kernel's release and machine from uname, the web view's
// version provided by the shell.
ComputerFacts computer_facts();

}  // namespace korvane::app::diagnostics::facts
