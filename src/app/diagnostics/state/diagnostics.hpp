#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/diagnostics/facts/computer_facts.hpp"
#include "app/diagnostics/gate/report_gate.hpp"
#include "app/diagnostics/ledger/counts_ledger.hpp"
#include "app/diagnostics/queue/report_queue.hpp"
#include "app/diagnostics/redaction/redact_text.hpp"
#include "app/diagnostics/state/last_sent.hpp"
#include "app/diagnostics/state/settings.hpp"
#include "app/diagnostics/tracking/reporter_book.hpp"
#include "base/async/notify.hpp"
#include "base/clock.hpp"
#include "base/poison_mutex.hpp"
#include "platform/device_service.hpp"

namespace korvane::app {
class Application;
}

namespace korvane::app::diagnostics::state {

// The texts the redaction context of the run is built from; each none when unknown or not
// valid UTF-8.
struct RedactSources {
  std::optional<std::string> home;      // the user's profile folder
  std::optional<std::string> user;      // USER, else USERNAME
  std::optional<std::string> app_data;  // the local data folder
};

// What `diagnostics_load` builds the record from.
struct LoadInputs {
  std::optional<std::filesystem::path> local_data_dir;  // none: nothing is read or written
  std::shared_ptr<base::Clock> clock;
  std::string version;  // the application's version text
  RedactSources redact;
};

// The shared diagnostics state: created once at set-up, registered for the whole run. Every
// part that changes has its own lock, held only for a copy or a change; none is held while
// another is taken or while a file is read or written.
struct Diagnostics {
  Diagnostics(const LoadInputs& inputs, Settings settings, LastSent last_sent, facts::ComputerFacts computer);
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  const std::shared_ptr<base::Clock> clock;
  const facts::ComputerFacts computer;
  const std::string version;
  // The folder "diagnostics" in the local data folder; none when that is unknown.
  const std::optional<std::filesystem::path> folder;
  ledger::CountsLedger counts;
  queue::ReportQueue queue;
  base::PoisonMutex<LastSent> last_sent{"last sent mutex poisoned"};
  // The gate lock: the report gate and the phone tracks.
  base::PoisonMutex<gate::ReportGate> gate{"report gate mutex poisoned"};
  // Built once from the user's folders and name.
  const redaction::RedactContext redact;
  // The failure reporter's per-run bookkeeping (listing, names, last phone, problems).
  tracking::ReporterBook reporter;
  // The last facts about Apple's device service, gathered by the sender and each report build.
  base::PoisonMutex<std::optional<platform::ServiceFacts>> apple_service{"apple service facts mutex poisoned"};
  // Wakes the sender task; a raise while it is not waiting is kept for its next wait.
  base::Notify sender_wake;
  base::PoisonMutex<Settings> settings;
};

// "diagnostics" in the local data folder.
std::filesystem::path diagnostics_dir(const std::filesystem::path& local_data_dir);

// Builds the record from the files of the diagnostics folder; missing or unreadable files give
// defaults, silently. Sets `diagnostics_enabled` to the loaded consent. Never fails.
std::shared_ptr<Diagnostics> diagnostics_load(LoadInputs inputs);
// The same with the local data folder, the user's profile folder and name, the application's
// version and the application's clock.
std::shared_ptr<Diagnostics> diagnostics_load(Application& app);

// Sets `diagnostics_enabled`, writes "settings.json" and replaces the settings in memory. A failed
// write is logged and changes nothing else: the settings in memory hold until the process ends.
// False when the write failed.
bool save_settings(Diagnostics& diagnostics, const Settings& settings);
// A copy of the settings; the defaults when their lock is poisoned.
Settings settings_flags(Diagnostics& diagnostics);

// Redacts a free text of a failure report with the record's context and the phone names learned
// so far, cut to `cap` characters.
std::string scrub_text(Diagnostics& diagnostics, std::string_view text, std::size_t cap);

}  // namespace korvane::app::diagnostics::state
