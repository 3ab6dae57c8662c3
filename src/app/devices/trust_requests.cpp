/*
 * Asks phones that are not trusted to trust this computer, with one request per phone at a time.
 * Each listing passes through prompt_untrusted_devices. Under the mutex it drops attempts for
 * phones no longer listed, starts requests for new not-trusted phones or for finished attempts
 * past the cool-down, and marks rows trust_pending. Requests are spawned as coroutines after the
 * lock is released. Each request carries a number from a counter. finish and is_current act only
 * while the phone's attempt still has that number, so a task whose phone left a listing cannot
 * change a newer attempt.
 */
#include "app/devices/trust_requests.hpp"

#include <algorithm>
#include <utility>

#include "base/async/task.hpp"
#include "base/log/log.hpp"

namespace korvane::app::devices {
namespace {

using core::device::DeviceError;
using core::device::DeviceErrorKind;
using core::device::DeviceUnavailable;
using core::observe::ObserveRecord;
using core::observe::ObserveStep;

constexpr const char* log_target = "korvane_app::pairing";

// The step a failed attempt was at: the record's current step, trust_request when it has none.
ObserveStep failed_step(const ObserveRecord& record) {
  // Example: a record still at no_step reports trust_request; any other step is cast to
  // ObserveStep as it stands.
  return record.step == core::observe::no_step ? ObserveStep::trust_request : static_cast<ObserveStep>(record.step);
}

}  // namespace

TrustRequests::TrustRequests(asio::any_io_executor executor, std::shared_ptr<base::Clock> clock, PairFunction pair,
                             std::shared_ptr<DeviceReports> reports)
    : executor_(std::move(executor)), clock_(std::move(clock)), pair_(std::move(pair)), reports_(std::move(reports)) {}

void TrustRequests::prompt_untrusted_devices(std::vector<core::device::DeviceRow>& rows) {
  // Requests start once the lock is released: a task may run at once up to its first wait.
  std::vector<Request> started;
  {
    std::lock_guard lock(mutex_);
    // The monotonic time is read once, and the whole pass compares against it.
    started = bookkeep(rows, clock_->mono_now());
  }
  for (auto& request : started) {
    // The captured shared_from_this keeps the object alive while a task runs, so the object must
    // be owned by a shared_ptr.
    base::spawn(
        executor_,
        [self = shared_from_this(), request = std::move(request)]() {
          return self->trust_device(request.udid, request.number, request.repeated);
        },
        "trust request");
  }
}

// Called with the lock held.
std::vector<TrustRequests::Request> TrustRequests::bookkeep(std::vector<core::device::DeviceRow>& rows,
                                                            base::MonoTime now) {
  std::vector<Request> started;
  const auto start_request = [&](const std::string& udid, bool repeated) {
    // fetch_add returns the previous value, so every request gets a distinct number.
    const std::uint64_t number = next_number_.fetch_add(1);
    attempts_[udid] = Attempt{.number = number, .state = State::asking, .at = {}, .pending = false};
    started.push_back(Request{udid, number, repeated});
  };
  // A phone missing from this listing loses its attempt. When it is plugged back in, it gets a
  // fresh request that is not marked repeated, and the old task's finish is ignored.
  std::erase_if(attempts_, [&](const auto& entry) {
    return std::none_of(rows.begin(), rows.end(), [&](const auto& row) { return row.udid == entry.first; });
  });
  for (auto& row : rows) {
    // Only not-trusted rows are looked at; the attempt entries of trusted phones that are still
    // listed stay as they are.
    if (row.unavailable != DeviceUnavailable::not_trusted) continue;
    const auto found = attempts_.find(row.udid);
    if (found == attempts_.end()) {
      start_request(row.udid, false);
      row.unavailable = DeviceUnavailable::trust_pending;
      continue;
    }
    const Attempt& attempt = found->second;
    switch (attempt.state) {
      case State::asking: row.unavailable = DeviceUnavailable::trust_pending; break;
      // A declined phone is not asked again while it stays listed, and its row stays not_trusted.
      case State::declined: break;
      case State::finished:
        // A time earlier than the finish counts as inside the cool-down. Within it, a phone that
        // paired successfully (pending) still shows trust_pending, while a failed attempt shows
        // not_trusted.
        if (now < attempt.at || now - attempt.at < trust_cool_down) {
          if (attempt.pending) row.unavailable = DeviceUnavailable::trust_pending;
        } else {
          // After the cool-down, a finished phone that is still not trusted is asked again, and
          // this request is reported with the "reask" trigger.
          start_request(row.udid, true);
          row.unavailable = DeviceUnavailable::trust_pending;
        }
        break;
    }
  }
  return started;
}

// False once the phone's entry was erased or replaced by a newer request.
bool TrustRequests::is_current(const std::string& udid, std::uint64_t number) const {
  std::lock_guard lock(mutex_);
  const auto found = attempts_.find(udid);
  return found != attempts_.end() && found->second.number == number;
}

asio::awaitable<void> TrustRequests::trust_device(std::string udid, std::uint64_t number, bool repeated) {
  KLOG(info, log_target, "asking the iPhone to trust this PC", {"udid", udid});
  const std::string_view trigger = repeated ? "reask" : "plug_in";
  // The timing from the start of the request goes with every failure report of this request.
  const auto timing = reports_->track_trust_request(udid, trigger);
  std::uint32_t locked_waits = 0;
  const auto report = [&](const DeviceError& error, const ObserveRecord& record) {
    reports_->report_trust_failure(TrustFailure{.udid = udid,
                                                .step = failed_step(record),
                                                .error = error,
                                                .record = record,
                                                .trigger = trigger,
                                                .locked_waits = locked_waits,
                                                .timing = timing});
  };
  const auto record_failure = [&](const DeviceError& error, std::string_view outcome, const ObserveRecord& record) {
    reports_->record_attempt(AttemptRow{udid, "trust", outcome, failed_step(record), error.code()});
    report(error, record);
  };

  // The loop repeats only while the phone is locked; every other result ends the task.
  for (;;) {
    ObserveRecord record;
    // Each try gets a fresh record, so a report names the step where that try failed.
    auto pairing = pair_(udid, core::observe::Observe{record});
    auto paired = co_await std::move(pairing);
    if (paired) {
      reports_->record_attempt(AttemptRow{udid, "trust", "ok", ObserveStep::pair_record_save, "none"});
      // Success sets pending, which keeps the row at trust_pending through the cool-down while the
      // listing still reports it as not trusted.
      finish(udid, number, Outcome{State::finished, true});
      co_return;
    }
    const DeviceError& error = paired.error();
    switch (error.kind()) {
      case DeviceErrorKind::device_locked:
        // Only the first locked wait is reported; later ones are only counted in locked_waits,
        // which later reports carry.
        if (++locked_waits == 1) report(error, record);
        // When the sleep is cancelled the task returns without calling finish, so the attempt
        // stays in the asking state.
        if (!co_await clock_->sleep_for(locked_retry)) co_return;
        // A stale number means the phone left a listing during the wait, so the task records
        // "unplugged" and stops.
        if (is_current(udid, number)) continue;
        reports_->record_attempt(AttemptRow{udid, "trust", "unplugged", ObserveStep::trust_request, error.code()});
        co_return;
      // A refusal marks the attempt declined, so the phone is not asked again until it leaves a
      // listing.
      case DeviceErrorKind::not_paired:
        KLOG(info, log_target, "the iPhone declined to trust this PC", {"udid", udid});
        record_failure(error, "dont_trust", record);
        finish(udid, number, Outcome{State::declined});
        co_return;
      // Any other error marks the attempt finished without pending, so the phone is asked again
      // once trust_cool_down has passed.
      default:
        KLOG(warn, log_target, "could not ask the iPhone to trust this PC", {"udid", udid},
             {"error", core::device::describe_device_error(error)});
        record_failure(error, "failed", record);
        finish(udid, number, Outcome{State::finished, false});
        co_return;
    }
  }
}

void TrustRequests::finish(const std::string& udid, std::uint64_t number, Outcome outcome) {
  std::lock_guard lock(mutex_);
  const auto found = attempts_.find(udid);
  // A result for an erased or replaced attempt is dropped.
  if (found == attempts_.end() || found->second.number != number) return;
  found->second.state = outcome.state;
  // The finish time starts the cool-down that bookkeep checks.
  found->second.at = clock_->mono_now();
  found->second.pending = outcome.pending;
}

}  // namespace korvane::app::devices
