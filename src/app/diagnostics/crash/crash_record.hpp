#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/diagnostics/facts/phone.hpp"
#include "base/json/strict.hpp"

namespace korvane::app::diagnostics::crash {

// One panic, as crash files and error reports carry it. Texts are redacted before they get here.
struct Crash {
  std::string message;
  std::optional<std::string> location;  // "file:line:column"
  std::optional<std::string> thread;    // "main", a worker's name, or none for an unnamed thread
  bool survived = true;                 // false when the main thread (and so the process) ended
  std::uint64_t uptime_s = 0;
  std::vector<std::string> backtrace;   // function names, innermost first
};

// One crash file in the diagnostics folder's "crashes" folder.
struct CrashFile {
  std::uint8_t v = 1;
  std::uint64_t at_unix = 0;
  std::string surface;  // "launch", "onboarding" or "app"
  Crash crash;
  // The phone the failure reporter described last; none when there was none.
  std::optional<facts::Phone> phone;
};

// Longest crash file text: the outermost frames are dropped until the file fits.
inline constexpr std::size_t max_crash_file_bytes = 16'384;
inline constexpr std::size_t max_backtrace_frames = 64;

// {"message","location","thread","survived","uptime_s","backtrace"}, in that order.
base::json::OrderedJson serialize_crash(const Crash& crash);
// The file's compact JSON text, {"v","at_unix","surface","crash","phone"}; while it is longer
// than max_crash_file_bytes and frames remain, the outermost frame is dropped.
std::string serialize_crash_file(CrashFile file);

// Reads a crash file's text. Unknown keys are ignored; "phone" and the crash's "location" and
// "thread" may be missing.
std::expected<CrashFile, std::string> parse_crash_file(std::string_view text);
std::expected<Crash, std::string> read_crash(const base::json::Json& value);

}  // namespace korvane::app::diagnostics::crash
