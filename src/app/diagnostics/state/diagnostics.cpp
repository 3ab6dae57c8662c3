/*
 * Loads the shared diagnostics record at set-up and keeps its consent settings in step with the
 * settings file and the process-wide enabled flag. The application overload gathers the local data
 * folder, clock, version and redaction texts; the inputs overload reads "settings.json" and
 * "last-sent.json", each under a size cap and falling back to defaults, sets the process flag,
 * then builds the record. The record's constructor loads the counts ledger and the queue from the
 * same folder. `save_settings` and `settings_flags` go through the settings lock, and `scrub_text`
 * pairs the redaction context with the reporter's learned phone names.
 */
#include "app/diagnostics/state/diagnostics.hpp"

#include <cstdlib>

#include "app/application.hpp"
#include "app/diagnostics/files.hpp"
#include "app/diagnostics/state/process_values.hpp"
#include "base/build_info.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "platform/folders.hpp"

namespace korvane::app::diagnostics::state {
namespace {

// The consent record is three small fields; the last-sent record holds one report and one
// day's counts, each within the queue's limit even when fully escaped.
constexpr std::size_t max_settings_bytes = 64 * 1024;
constexpr std::size_t max_last_sent_bytes = 4 * 1024 * 1024;

// Without a local data folder there is no diagnostics folder, and every path derived from it below
// is none as well.
std::optional<std::filesystem::path> folder_of(const LoadInputs& inputs) {
  if (!inputs.local_data_dir) return std::nullopt;
  return diagnostics_dir(*inputs.local_data_dir);
}

// Applies a path builder such as `counts_path` only when the folder is known, so the ledger and
// queue loaders get none instead of a path.
template <typename Make>
auto in_folder(const std::optional<std::filesystem::path>& folder, Make make)
    -> std::optional<std::filesystem::path> {
  if (!folder) return std::nullopt;
  return make(*folder);
}

// Text that is not valid UTF-8 counts as unknown, as `RedactSources` requires.
std::optional<std::string> valid_text(std::optional<std::string> text) {
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// A null result from getenv means the variable is unset; the value is copied into a string before
// the UTF-8 check.
std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return valid_text(std::string(value));
}

std::optional<std::string> path_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return valid_text(path->string());
}

}  // namespace

// Members are built in declaration order, so `clock` and `folder` are already set when the counts
// ledger and the queue are loaded from them; reordering the struct's fields would break that.
Diagnostics::Diagnostics(const LoadInputs& inputs, Settings loaded_settings, LastSent loaded_last_sent,
                         facts::ComputerFacts computer_facts)
    : clock(inputs.clock),
      computer(std::move(computer_facts)),
      version(inputs.version),
      folder(folder_of(inputs)),
      counts(ledger::load_counts_ledger(in_folder(folder, ledger::counts_path), clock)),
      queue(queue::load_queue(in_folder(folder, queue::queue_path))),
      last_sent("last sent mutex poisoned", std::move(loaded_last_sent)),
      redact(redaction::RedactContext::build(inputs.redact.home, inputs.redact.user, inputs.redact.app_data)),
      settings("settings mutex poisoned", loaded_settings) {}

std::filesystem::path diagnostics_dir(const std::filesystem::path& local_data_dir) {
  return local_data_dir / "diagnostics";
}

std::shared_ptr<Diagnostics> diagnostics_load(LoadInputs inputs) {
  // The constructor and the ledger load read `inputs.clock`, so the system clock must be filled in
  // before either runs.
  if (!inputs.clock) inputs.clock = base::system_clock();
  Settings settings;
  LastSent last_sent;
  if (const auto folder = folder_of(inputs)) {
    // A missing file, one over the cap or a text that does not parse all leave the defaults in
    // place.
    if (auto text = read_whole(settings_path(*folder), max_settings_bytes)) {
      settings = parse_settings(*text).value_or(Settings{});
    }
    if (auto text = read_whole(last_sent_path(*folder), max_last_sent_bytes)) {
      last_sent = parse_last_sent(*text).value_or(LastSent{});
    }
  }
  // The flag follows the loaded consent before the record exists; a saved "enabled":false stops
  // recording from here on.
  set_diagnostics_enabled(settings.enabled);
  return std::make_shared<Diagnostics>(inputs, settings, std::move(last_sent), facts::computer_facts());
}

std::shared_ptr<Diagnostics> diagnostics_load(Application& app) {
  LoadInputs inputs;
  inputs.local_data_dir = platform::local_data_dir();
  inputs.clock = app.clock_handle();
  inputs.version = std::string(base::version);
  inputs.redact.home = path_text(platform::profile_dir());
  // USERNAME is tried when USER is unset or is not valid UTF-8.
  inputs.redact.user = environment_text("USER");
  if (!inputs.redact.user) inputs.redact.user = environment_text("USERNAME");
  inputs.redact.app_data = path_text(inputs.local_data_dir);
  return diagnostics_load(std::move(inputs));
}

bool save_settings(Diagnostics& diagnostics, const Settings& settings) {
  // The process flag changes first, even when the write below fails, so recorders follow the new
  // consent at once.
  set_diagnostics_enabled(settings.enabled);
  bool saved = true;
  if (diagnostics.folder) {
    const auto path = settings_path(*diagnostics.folder);
    if (const auto written = write_whole(path, serialize_settings(settings)); !written) {
      KLOG(warn, "korvane_app::diagnostics", "could not save the diagnostics settings", {"path", path.string()},
           {"error", written.error().message()});
      saved = false;
    }
  }
  // A poisoned settings lock leaves the copy in memory as it was, while the result reports only on
  // the write.
  if (auto stored = diagnostics.settings.lock_unless_poisoned()) **stored = settings;
  return saved;
}

std::string scrub_text(Diagnostics& diagnostics, std::string_view text, std::size_t cap) {
  // The names are taken as a value of their own before redaction starts.
  const auto names = diagnostics.reporter.names();
  return redaction::redact_text(diagnostics.redact, text, names, cap);
}

Settings settings_flags(Diagnostics& diagnostics) {
  auto stored = diagnostics.settings.lock_unless_poisoned();
  // A poisoned lock gives the defaults: enabled true, notice_seen false.
  return stored ? **stored : Settings{};
}

}  // namespace korvane::app::diagnostics::state
