/*
 * Reads installer output as progress percentages and runs PackageKit to install usbmuxd.
 * ProgressParser cuts raw reads into lines and hands each one to progress_of_line. That function
 * tries a trailing percentage first and a "done / total" size pair second. install_with_packagekit
 * forwards each changed value as a page event and maps a failed start, a signal or an exit code to
 * an outcome.
 */
#include "app/support/apple_devices.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "app/application.hpp"
#include "base/log/log.hpp"
#include "platform/package_install.hpp"

namespace korvane::app::support {
namespace {

constexpr const char* log_target = "korvane_app::commands::app";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits on the is_blank characters and drops empty words: "  24.0  MB " gives "24.0" and "MB".
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && is_blank(line[at])) ++at;
    const auto start = at;
    while (at < line.size() && !is_blank(line[at])) ++at;
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

// Units are decimal and matched exactly, so "kB" or "MiB" give none.
std::optional<double> unit_factor(std::string_view unit) {
  if (unit == "B") return 1.0;
  if (unit == "KB") return 1e3;
  if (unit == "MB") return 1e6;
  if (unit == "GB") return 1e9;
  return std::nullopt;
}

// from_chars must consume the whole word, so "24.0MB" or "1,5" give none.
std::optional<double> amount(std::string_view value, std::string_view unit) {
  const auto factor = unit_factor(unit);
  double number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (!factor || error != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return number * *factor;
}

// "24.0 MB / 96.0 MB": only the first lone "/" is looked at.
std::optional<std::uint32_t> size_form(std::string_view line) {
  const auto words = words_of(line);
  const auto slash = std::find(words.begin(), words.end(), std::string_view("/"));
  if (slash == words.end()) return std::nullopt;
  const auto at = static_cast<std::size_t>(slash - words.begin());
  // A value and a unit must stand on each side of the slash. In "1 MB / 4 MB" the slash sits at 2,
  // and 2+2 is below the five words.
  if (at < 2 || at + 2 >= words.size()) return std::nullopt;
  const auto done = amount(words[at - 2], words[at - 1]);
  const auto total = amount(words[at + 1], words[at + 2]);
  // Writing !(total > 0) also rejects a NaN total, along with zero and negatives.
  if (!done || !total || !(*total > 0)) return std::nullopt;
  // floor rounds down: 24 MB of 96 MB gives 25, and 95.9 gives 95. Results above 100 are clamped
  // to 100, and a NaN percent, as from a "nan" amount, reads 0.
  const double percent = std::floor(*done / *total * 100.0);
  if (std::isnan(percent)) return 0;
  return static_cast<std::uint32_t>(std::clamp(percent, 0.0, 100.0));
}

}  // namespace

std::optional<std::uint32_t> progress_of_line(std::string_view line) {
  // Only the last "%" and the digits right before it count. "50.5%" reads 5, and "ab%" falls
  // through to the size form.
  const auto percent = line.rfind('%');
  if (percent != std::string_view::npos) {
    auto start = percent;
    while (start > 0 && is_digit(line[start - 1])) --start;
    if (start < percent) {
      std::uint32_t value = 0;
      const auto [end, error] = std::from_chars(line.data() + start, line.data() + percent, value);
      // Digits too large for a uint32 give none, with no fallback to the size form.
      if (error != std::errc{}) return std::nullopt;
      return std::min<std::uint32_t>(value, 100);
    }
  }
  return size_form(line);
}

std::optional<std::uint32_t> ProgressParser::feed(std::span<const char> chunk) {
  // NUL bytes are dropped before lines are cut.
  for (const char c : chunk)
    if (c != '\0') pending_.push_back(c);
  bool changed = false;
  std::size_t end = 0;
  // Each CR or LF ends a line, so "\r\n" also yields an empty line that gives nothing. Text after
  // the last terminator waits in pending_ for the next read.
  while ((end = pending_.find_first_of("\r\n")) != std::string::npos) {
    const auto value = progress_of_line(std::string_view(pending_).substr(0, end + 1));
    pending_.erase(0, end + 1);
    // A value equal to the one recorded is not reported again, and a line with no value leaves the
    // record as it is.
    if (value && value != recorded_) {
      recorded_ = value;
      changed = true;
    }
  }
  // The record holds the last change of this read: "10%\n20%\n" in one chunk gives 20.
  return changed ? recorded_ : std::nullopt;
}

InstallOutcome outcome_of_exit(int code) {
  return code == 0 || code == 5 ? InstallOutcome::installed : InstallOutcome::fall_back;
}

InstallOutcome install_with_packagekit(Application& app, const std::filesystem::path& pkcon) {
  ProgressParser parser;
  const auto on_output = [&](std::span<const char> chunk) {
    if (const auto percent = parser.feed(chunk)) app.emit("apple-devices://progress", std::to_string(*percent));
  };
  const auto ran = platform::run_reading_output(pkcon, platform::usbmuxd_install_arguments, on_output);
  if (!ran) {
    KLOG(warn, log_target, "PackageKit could not start; opening the help page", {"error", ran.error().message()});
    return InstallOutcome::fall_back;
  }
  // When the run was signalled, code holds the signal number, as the log text shows.
  const auto outcome = ran->signalled ? InstallOutcome::fall_back : outcome_of_exit(ran->code);
  if (outcome == InstallOutcome::fall_back) {
    KLOG(warn, log_target, "PackageKit could not install usbmuxd; opening the help page",
         {"status", ran->signalled ? "signal " + std::to_string(ran->code) : std::to_string(ran->code)});
  }
  return outcome;
}

AppError help_page_unavailable() {
  return AppError{"apple_devices_store_unavailable", "The help page for installing usbmuxd couldn't be opened.",
                  "Install the usbmuxd package with your distribution's software manager, then plug your iPhone in "
                  "again.",
                  false};
}

}  // namespace korvane::app::support
