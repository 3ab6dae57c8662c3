/*
 * Carries one phone's session events into diagnostics. attempt_started counts the attempt in the
 * phone tracking and stores its trigger and timing. Each outcome then adds a row to the day's
 * attempt ledger, and link_failed builds a Failure that takes the stored trigger and timing. A
 * failure that arrives before any attempt_started carries the default trigger, open, and an empty
 * timing. The mutex guards only that stored attempt.
 */
#include "app/diagnostics/failures/connect_observer.hpp"

#include "app/application.hpp"
#include "app/diagnostics/facts/phone_facts.hpp"
#include "app/diagnostics/failures/report_failure.hpp"
#include "app/diagnostics/ledger/attempts.hpp"
#include "app/diagnostics/state/diagnostics.hpp"
#include "app/diagnostics/state/process_values.hpp"
#include "app/diagnostics/tracking/device_listing.hpp"

namespace korvane::app::diagnostics::failures {
namespace {

using core::observe::ObserveStep;
using core::session::ConnectTrigger;
using core::session::FailurePhase;

// Ledger rows store the step as its underlying byte.
std::uint8_t code(ObserveStep step) { return static_cast<std::uint8_t>(step); }

}  // namespace

FailureTrigger failure_trigger(ConnectTrigger trigger) {
  switch (trigger) {
    case ConnectTrigger::first: return FailureTrigger::open;
    case ConnectTrigger::user_reconnect: return FailureTrigger::reconnect;
    case ConnectTrigger::request_while_down: return FailureTrigger::command;
    case ConnectTrigger::transient_failure: return FailureTrigger::rebuild;
  }
  // Only an out-of-range trigger reaches this point.
  return FailureTrigger::none;
}

void ConnectObserver::attempt_started(ConnectTrigger trigger) {
  const FailureTrigger started = failure_trigger(trigger);
  // The tracking call runs before the lock is taken, so only the store itself is guarded.
  const tracking::TrackSnapshot timing = tracking::track_device(app_, udid_, started);
  std::lock_guard lock(mutex_);
  attempt_ = Attempt{started, timing};
}

void ConnectObserver::attempt_succeeded(const core::observe::ObserveRecord& record) {
  ledger::record_attempt(app_, udid_, "connect", "ok", code(ObserveStep::ready), "none");
  const auto diagnostics = app_.shared().get<state::Diagnostics>();
  // The ledger row above is written even when diagnostics are off or absent. Only the last-phone
  // refresh needs them.
  if (!diagnostics || !state::diagnostics_enabled()) return;
  if (auto phone = facts::phone_facts(app_, *diagnostics, udid_, record, "none")) {
    facts::remember_last_phone(*diagnostics, udid_, std::move(*phone));
  }
}

void ConnectObserver::attempt_abandoned(const core::observe::ObserveRecord& record) {
  // no_step means the record reached no step, and such an abandoned attempt is recorded at the
  // developer-mode step.
  const std::uint8_t step = record.step == core::observe::no_step ? code(ObserveStep::developer_mode) : record.step;
  ledger::record_attempt(app_, udid_, "connect", "abandoned", step, "none");
}

void ConnectObserver::link_failed(const core::session::LinkFailure& failure) {
  const std::string kind(failure.error.code());
  Failure reported{.kind = kind,
                   .message = core::device::describe_device_error(failure.error),
                   .detail = core::device::device_error_chain(failure.error),
                   .observation = failure.record,
                   .udid = udid_,
                   .locked_waits = 0};
  // The tier is set only when the failure names a kind.
  if (failure.kind) reported.tier = std::string(*failure.kind);
  switch (failure.phase) {
    case FailurePhase::connect:
      reported.phase = "connect";
      // The step is copied only when the record reached one, and only this phase adds a failed row
      // to the attempt ledger.
      if (failure.record.step != core::observe::no_step) reported.step = static_cast<ObserveStep>(failure.record.step);
      ledger::record_attempt(app_, udid_, "connect", "failed", failure.record.step, kind);
      break;
    case FailurePhase::drive: reported.phase = "drive"; break;
    case FailurePhase::command:
      // Drive, command and closed failures are reported but add no attempt row.
      reported.phase = "command";
      reported.command = std::string(failure.request_name);
      break;
    case FailurePhase::closed: reported.phase = "closed"; break;
  }
  {
    std::lock_guard lock(mutex_);
    // Takes the trigger and timing of the most recent attempt_started, or the defaults when none
    // came.
    reported.trigger = attempt_.trigger;
    reported.timing = attempt_.timing;
  }
  report_failure(app_, std::move(reported));
}

std::shared_ptr<ConnectObserver> connect_observer(Application& app, std::string udid) {
  return std::make_shared<ConnectObserver>(app, std::move(udid));
}

}  // namespace korvane::app::diagnostics::failures
