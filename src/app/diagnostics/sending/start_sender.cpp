/*
 * Wires the diagnostics sender to the application and spawns it. The account service is read once
 * here, and crash records are turned into report builds through the application. The device
 * service's facts come from the registered device lister.
 */
#include "app/diagnostics/sending/start_sender.hpp"

#include "app/application.hpp"
#include "app/devices/device_lister.hpp"
#include "app/diagnostics/crash/crash_capture.hpp"
#include "app/diagnostics/crash/crash_files.hpp"
#include "app/diagnostics/report/report_build.hpp"
#include "app/diagnostics/sending/sender_task.hpp"

namespace korvane::app::diagnostics::sending {
namespace {

// Each crash record becomes an error report of source "crash" with the crash file's phone.
CrashCollector crash_collector(Application& app) {
  return [&app](const std::filesystem::path& crashes_folder) {
    std::vector<RecordedCrash> recorded;
    for (auto& [file, crash_file] : crash::collect_crash_files(crashes_folder)) {
      // crash_file is copied into the closure, so the report can still be built after the
      // collected list is gone.
      recorded.push_back({.file = file, .start_report = [&app, crash_file] {
                            report::spawn_report_build(app, report::source::crash, crash_file.phone, std::nullopt,
                                                       crash::serialize_crash(crash_file.crash));
                          }});
    }
    return recorded;
  };
}

}  // namespace

void start_diagnostics_sender(Application& app, std::shared_ptr<state::Diagnostics> diagnostics) {
  // The inputs are copies, so a service registered later is not seen; crash_wake is a shared_ptr
  // that owns nothing and points at the process-wide signal, so it is never deleted through it.
  SenderInputs inputs{
      .diagnostics = std::move(diagnostics),
      .service = account_service_of(app),
      .pool = &app.runtime().blocking_pool(),
      .collect_crashes = crash_collector(app),
      // The panic hook's signal lives as long as the process.
      .crash_wake = std::shared_ptr<base::Notify>(std::shared_ptr<void>{}, &crash::crash_wake()),
      .service_facts = [&app]() -> std::optional<platform::ServiceFacts> {
        const auto lister = app.shared().get<devices::DeviceLister>();
        if (!lister) return std::nullopt;
        return lister->service().facts();
      },
  };
  app.runtime().spawn(diagnostics_sender_task(std::move(inputs)), "diagnostics sender");
}

}  // namespace korvane::app::diagnostics::sending
