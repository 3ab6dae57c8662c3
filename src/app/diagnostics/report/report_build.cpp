/*
 * Turns a failure or crash into one queued error report without making the caller wait.
 * spawn_report_build reads the current surface on the caller's side, copies everything into
 * BuildInputs and spawns a task. The task gathers the device service's facts on the blocking pool
 * and stores them in the shared diagnostics state. It then writes the report's JSON, pushes it
 * onto the report queue and wakes the sender, counting each evicted entry as a dropped report.
 */
#include "app/diagnostics/report/report_build.hpp"

#include "app/application.hpp"
#include "app/devices/device_lister.hpp"
#include "app/diagnostics/ledger/counts_ledger.hpp"
#include "app/diagnostics/ledger/day_key.hpp"
#include "app/diagnostics/queue/report_queue.hpp"
#include "app/diagnostics/state/diagnostics.hpp"
#include "app/diagnostics/state/process_values.hpp"
#include "base/async/blocking.hpp"

namespace korvane::app::diagnostics::report {
namespace {

// What a build task owns: copies of everything, nothing shared with the caller.
struct BuildInputs {
  std::string source;
  std::string surface;
  std::optional<facts::Phone> phone;
  std::optional<ReportedFailure> failure;
  std::optional<base::json::OrderedJson> crash;
};

// The device service's facts as the listing's service check last left them; none when the
// application has no device lister.
std::optional<platform::ServiceFacts> gather_service_facts(Application& app) {
  const auto lister = app.shared().get<devices::DeviceLister>();
  if (!lister) return std::nullopt;
  return lister->service().facts();
}

asio::awaitable<void> build_error_report(Application& app, std::shared_ptr<state::Diagnostics> diagnostics,
                                         BuildInputs inputs) {
  auto gathering = [&app] { return gather_service_facts(app); };
  const std::optional<platform::ServiceFacts> service =
      co_await base::run_blocking(app.runtime().blocking_pool(), std::move(gathering));
  // The fresh facts replace the shared copy only when its lock is not poisoned; the report carries
  // them either way.
  if (auto held = diagnostics->apple_service.lock_unless_poisoned()) **held = service;

  ErrorReport report{.report_id = ledger::random_hex_id(),
                     .source = std::move(inputs.source),
                     .surface = std::move(inputs.surface),
                     .version = diagnostics->version,
                     .computer = diagnostics->computer,
                     .apple_service = service,
                     .phone = std::move(inputs.phone),
                     .failure = std::move(inputs.failure),
                     .crash = std::move(inputs.crash)};
  // The entry keeps the finished JSON as its body, so the sender posts it exactly as written;
  // tries and the next try start at zero.
  queue::Entry entry{.report_id = report.report_id,
                     .body = write_error_report(report),
                     .crash = report.source == source::crash,
                     .queued_at = ledger::unix_seconds(diagnostics->clock->wall_now()),
                     .tries = 0,
                     .next_try = 0};
  // queue_push returns how many entries it evicted to make room, and each one counts once as a
  // dropped report.
  const std::size_t evicted = queue::queue_push(diagnostics->queue, std::move(entry));
  for (std::size_t i = 0; i < evicted; ++i) ledger::ledger_bump(diagnostics->counts, ledger::Counter::reports_dropped);
  // Wakes the sender task, so it runs a pass now instead of waiting for its next tick.
  diagnostics->sender_wake.notify();
}

}  // namespace

void spawn_report_build(Application& app, std::string_view source, std::optional<facts::Phone> phone,
                        std::optional<ReportedFailure> failure, std::optional<base::json::OrderedJson> crash) {
  auto diagnostics = app.shared().get<state::Diagnostics>();
  if (!diagnostics) return;
  BuildInputs inputs{.source = std::string(source),
                     .surface = std::string(state::surface_text(state::current_surface())),
                     .phone = std::move(phone),
                     .failure = std::move(failure),
                     .crash = std::move(crash)};
  // The task owns its copies and a share of the diagnostics state, so they outlive this call; app
  // is captured by reference and must outlive the task.
  app.runtime().spawn(
      [&app, diagnostics = std::move(diagnostics), inputs = std::move(inputs)]() mutable {
        return build_error_report(app, std::move(diagnostics), std::move(inputs));
      },
      "error report build");
}

}  // namespace korvane::app::diagnostics::report
