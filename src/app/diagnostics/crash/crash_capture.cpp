/*
 * Records panics and terminations as crash files and holds the process-wide set-up they need.
 * install_crash_capture and install_panic_hook fill lock-free atomic slots once: application,
 * redaction context, folder, start time and sources. After that, crash_hook (called by the panic
 * facility) and on_terminate (installed as terminate handler) both run record under a per-thread
 * re-entry guard. record reads those slots, redacts every text, and builds a CrashFile with the
 * trimmed backtrace. It then writes the file under a fresh name and wakes the sender when the
 * process survives.
 */
#include "app/diagnostics/crash/crash_capture.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <errno.h>
#include <exception>
#include <mutex>
#include <random>

#include "app/diagnostics/crash/backtrace.hpp"
#include "app/diagnostics/crash/crash_files.hpp"
#include "app/diagnostics/facts/last_phone.hpp"
#include "base/async/notify.hpp"

namespace korvane::app::diagnostics::crash {
namespace {

namespace fs = std::filesystem;

// Per-text limits passed to redaction: for the message, the location, the thread name and each
// backtrace frame.
constexpr std::size_t message_cap = 1000;
constexpr std::size_t location_cap = 200;
constexpr std::size_t thread_cap = 64;
constexpr std::size_t frame_cap = 200;
constexpr std::string_view no_message = "a panic with no message";

// The process-wide values: each set once and then only read, without a lock.
std::atomic<Application*> app_value{nullptr};
std::atomic<const redaction::RedactContext*> redact_value{nullptr};
std::atomic<const fs::path*> folder_value{nullptr};
std::atomic<std::int64_t> start_value{0};  // steady-clock ticks since its epoch; 0 when unset
std::atomic<const CrashSources*> sources_value{nullptr};
std::once_flag hooks_installed;
std::terminate_handler previous_terminate = nullptr;
thread_local bool inside_hook = false;

template <typename T>
void set_once(std::atomic<const T*>& slot, const T& value) {
  const T* expected = nullptr;
  const auto* copy = new T(value);  // lives for the rest of the process
  // The first stored value wins; a later call frees only its own copy, and the stored copy is
  // never deleted.
  if (!slot.compare_exchange_strong(expected, copy)) delete copy;
}

// The thread's own name: "main" for the main thread, none for a thread that kept the process's.
std::optional<std::string> thread_name(bool on_main_thread) {
  if (on_main_thread) return "main";
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return std::nullopt;
  // A thread that never set its name carries the process name cut to 15 characters (the kernel's
  // limit), so such a name counts as none.
  const std::string_view inherited = std::string_view(program_invocation_short_name).substr(0, 15);
  if (name == inherited) return std::nullopt;
  return std::string(name);
}

std::uint32_t thread_random() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t uptime_seconds() {
  const auto start = start_value.load();
  // Zero means install_panic_hook has not run, so a crash before set-up reports an uptime of 0
  // rather than the clock's whole count.
  if (start == 0) return 0;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto elapsed = std::chrono::steady_clock::duration(now - start);
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

// Records one fatal condition; `survived` is false when it ends the process.
void record(std::string_view message, const std::optional<std::string>& location, bool on_main_thread,
            std::optional<bool> ends_process) {
  const auto* sources = sources_value.load();
  // Missing sources or a missing consent callback count as enabled; nothing is recorded until both
  // the folder and the redaction context are set.
  const bool enabled = sources == nullptr || sources->enabled == nullptr || sources->enabled();
  const auto* folder = folder_value.load();
  const auto* redact = redact_value.load();
  if (!enabled || folder == nullptr || redact == nullptr) return;

  const std::vector<std::string> no_names;
  const auto redacted = [&](std::string_view text, std::size_t cap) {
    return redaction::redact_text(*redact, text, no_names, cap);
  };
  CrashFile file;
  file.crash.message = redacted(message, message_cap);
  if (location) file.crash.location = redacted(*location, location_cap);
  const auto thread = thread_name(on_main_thread);
  if (thread) file.crash.thread = redacted(*thread, thread_cap);
  // From the terminate path ends_process is true, so survived is false. From the panic hook it is
  // unset, and only a main-thread panic counts as ending the process; an unnamed thread counts as
  // surviving.
  file.crash.survived = ends_process ? !*ends_process : thread != "main";
  for (const auto& frame : backtrace_frames(render_current_stack())) {
    file.crash.backtrace.push_back(redacted(frame, frame_cap));
  }
  file.at_unix = unix_now();
  file.surface = sources && sources->surface ? std::string(sources->surface()) : "launch";
  file.crash.uptime_s = uptime_seconds();
  file.phone = facts::last_phone();

  const bool survived = file.crash.survived;
  const auto name = crash_file_name(file.at_unix, thread_random());
  const bool written = write_new_crash_file(*folder, name, serialize_crash_file(std::move(file)));
  // The sender is woken only when the file was written and the process goes on.
  if (written && survived) crash_wake().notify();
}

// A guard for the thread's inside-the-hook flag: a fatal condition met while recording one is
// left to the facility that raised it.
template <typename Work>
void guarded(Work&& work) {
  // A failure raised while this thread is already recording returns here at once, so recording
  // never recurses. Any exception from the work is swallowed, and the flag is cleared afterwards.
  if (inside_hook) return;
  inside_hook = true;
  try {
    work();
  } catch (...) {  // the crash record is lost, the panic goes on
  }
  inside_hook = false;
}

[[noreturn]] void on_terminate() {
  guarded([] {
    std::string message(no_message);
    bool recorded_already = false;
    // Rethrowing the active exception classifies it. A TaskPanic was already recorded by the panic
    // hook, and a std::exception supplies its what() text. Anything else, or no exception, keeps
    // the default message.
    if (const auto current = std::current_exception()) {
      try {
        std::rethrow_exception(current);
      } catch (const base::TaskPanic&) {
        recorded_already = true;  // its panic hook ran when it was raised
      } catch (const std::exception& error) {
        message = error.what();
      } catch (...) {
      }
    }
    if (!recorded_already) record(message, std::nullopt, base::on_main_thread(), true);
  });
  // The earlier terminate handler still runs; abort ends the process if that handler returns or if
  // there was none.
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

}  // namespace

void install_crash_capture(Application& app, const std::optional<fs::path>& diagnostics_folder,
                           const redaction::RedactContext& redact, CrashSources sources) {
  Application* expected = nullptr;
  // Only the first application is kept. Sources are replaced on every call, while the hook is
  // installed only when a diagnostics folder is given.
  app_value.compare_exchange_strong(expected, &app);
  set_crash_sources(sources);
  if (!diagnostics_folder) return;
  install_panic_hook(crash_folder(*diagnostics_folder), redact);
}

void install_panic_hook(const fs::path& folder, const redaction::RedactContext& redact) {
  const std::vector<std::string> no_names;
  (void)redaction::redact_text(redact, "warm", no_names, 8);
  set_once(redact_value, redact);
  set_once(folder_value, folder);
  std::int64_t unset = 0;
  // Only the first call sets the uptime start. call_once then adds the panic hook and the
  // terminate handler once, keeping the previous handler for on_terminate to chain to.
  start_value.compare_exchange_strong(unset, std::chrono::steady_clock::now().time_since_epoch().count());
  std::call_once(hooks_installed, [] {
    base::add_panic_hook(crash_hook);
    previous_terminate = std::set_terminate(on_terminate);
  });
}

void crash_hook(const base::PanicInfo& info) {
  guarded([&] { record(info.message, info.location, info.on_main_thread, std::nullopt); });
}

void set_crash_sources(CrashSources sources) {
  sources_value.store(new CrashSources(sources));  // a set-up step: the old copy is left to readers
}

Application* global_app() { return app_value.load(); }

base::Notify& crash_wake() {
  static base::Notify wake;
  return wake;
}

}  // namespace korvane::app::diagnostics::crash
