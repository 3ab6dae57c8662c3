/*
 * Gathers the facts of this computer for error reports. uname supplies the kernel release, trimmed
 * to its leading numbers, and the machine name, while the web view version comes from a
 * process-wide slot that the shell fills. Each field starts as "unknown" and is replaced only when
 * its source yields usable text, so a failed uname or an absent or malformed version still gives a
 * complete record. A mutex guards the slot between the call that provides the version and the
 * calls that read it.
 */
#include "app/diagnostics/facts/computer_facts.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <mutex>

namespace korvane::app::diagnostics::facts {
namespace {

constexpr std::string_view unknown = "unknown";

struct ProvidedVersion {
  std::mutex mutex;
  std::optional<std::string> version;
};

// A function-local static, so the slot is built on first use by whichever function reaches it
// first.
ProvidedVersion& provided() {
  static ProvidedVersion slot;
  return slot;
}

bool digit_or_point(char c) { return (c >= '0' && c <= '9') || c == '.'; }

}  // namespace

void provide_webview_version(std::string version) {
  auto& slot = provided();
  std::lock_guard lock(slot.mutex);
  // Only the first call stores; a later call's version is dropped, even when the slot's value
  // would fail the check in webview_or_unknown.
  if (!slot.version) slot.version = std::move(version);
}

std::string webview_or_unknown(std::optional<std::string_view> version) {
  if (!version || version->empty() || version->size() > max_webview_version ||
      !std::all_of(version->begin(), version->end(), digit_or_point)) {
    return std::string(unknown);
  }
  return std::string(*version);
}

std::string kernel_version(std::string_view release) {
  const auto end = std::find_if_not(release.begin(), release.end(), digit_or_point);
  std::string_view numbers(release.begin(), end);
  while (numbers.ends_with('.')) numbers.remove_suffix(1);
  return numbers.empty() ? std::string(unknown) : std::string(numbers);
}

ComputerFacts computer_facts() {
  ComputerFacts facts{.platform = "linux", .os_version = std::string(unknown), .arch = std::string(unknown),
                      .webview = std::string(unknown)};
  utsname names{};
  if (uname(&names) == 0) {
    facts.os_version = kernel_version(names.release);
    if (names.machine[0] != '\0') facts.arch = names.machine;
  }
  std::optional<std::string> version;
  {
    auto& slot = provided();
    std::lock_guard lock(slot.mutex);
    version = slot.version;
  }
  facts.webview = webview_or_unknown(version);
  return facts;
}

}  // namespace korvane::app::diagnostics::facts
