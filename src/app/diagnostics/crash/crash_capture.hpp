#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/diagnostics/redaction/redact_text.hpp"
#include "base/panic.hpp"

namespace korvane::base {
class Notify;
}

namespace korvane::app {
class Application;
}

namespace korvane::app::diagnostics::crash {

// What crash records read of the diagnostics state, from the failing thread, without a lock.
// Either may be unset: diagnostics then count as enabled and the surface as "launch".
struct CrashSources {
  bool (*enabled)() = nullptr;              // the consent flag
  std::string_view (*surface)() = nullptr;  // "launch", "onboarding" or "app"
};

// Where crash records read the consent flag, surface and last phone from (replaces the last).
void set_crash_sources(CrashSources sources);

// Set-up: remembers the application (`global_app`, first call wins) and, when the diagnostics
// folder is known, installs the panic hook for its "crashes" folder.
void install_crash_capture(Application& app, const std::optional<std::filesystem::path>& diagnostics_folder,
                           const redaction::RedactContext& redact, CrashSources sources = {});

// Warms redaction up, sets the process-wide crash folder, redaction context and start of the
// uptime (each only once), and adds the crash hook to the panic facility and the terminate path.
void install_panic_hook(const std::filesystem::path& crash_folder, const redaction::RedactContext& redact);

// Records one panic as a crash file (when enabled and set up), then lets the panic go on.
void crash_hook(const base::PanicInfo& info);

// The application remembered at set-up; null before.
Application* global_app();

// Raised after every recorded panic that the application survived; the sender task waits on it.
base::Notify& crash_wake();

}  // namespace korvane::app::diagnostics::crash
