/*
 * Feeds device listings and connection attempts into the diagnostics record. Every entry point
 * first checks the enabled flag and fetches the record from the application's shared store,
 * returning early when either check gives nothing. A successful listing clears the remembered
 * listing failure and learns phone names for redaction. It then prunes problem sightings and syncs
 * tracks for phones no longer listed, forgets the last phone if it left and caches the rows, and
 * only then reports each new per-phone problem. A failed listing reports once per distinct kind
 * until a success clears it. The reporter book's mutexes and the gate lock are taken one at a time
 * here, each only around its own step.
 */
#include "app/diagnostics/tracking/device_listing.hpp"

#include <algorithm>
#include <array>

#include "app/application.hpp"
#include "app/diagnostics/facts/last_phone.hpp"
#include "app/diagnostics/failures/report_failure.hpp"
#include "app/diagnostics/state/diagnostics.hpp"
#include "app/diagnostics/state/process_values.hpp"
#include "app/diagnostics/tracking/tracks.hpp"

namespace korvane::app::diagnostics::tracking {
namespace {

using core::device::DeviceRow;
using failures::FailureTrigger;

// The diagnostics state when diagnostics are set up and enabled.
std::shared_ptr<state::Diagnostics> ready(Application& app) {
  // The flag is checked first, so the shared store is not consulted while diagnostics are
  // disabled; a null result makes every caller return early.
  if (!state::diagnostics_enabled()) return nullptr;
  return app.shared().get<state::Diagnostics>();
}

bool listed(const std::vector<DeviceRow>& rows, std::string_view udid) {
  return std::any_of(rows.begin(), rows.end(), [&](const DeviceRow& row) { return row.udid == udid; });
}

// Stops adding at `max_phone_names` and never removes, so a learned name stays for the run; each
// name is kept once, compared by exact text.
void learn_names(ReporterBook& book, const std::vector<DeviceRow>& rows) {
  std::lock_guard lock(book.names_mutex);
  for (const auto& row : rows) {
    if (book.phone_names.size() >= ReporterBook::max_phone_names) break;
    if (std::find(book.phone_names.begin(), book.phone_names.end(), row.name) == book.phone_names.end()) {
      book.phone_names.push_back(row.name);
    }
  }
}

// Checks under the lock, then releases it so `set_last_phone` runs without the book lock held, and
// takes it again to clear the UDID.
void forget_last_phone_if_gone(ReporterBook& book, const std::vector<DeviceRow>& rows) {
  {
    std::lock_guard lock(book.last_udid_mutex);
    if (!book.last_udid || listed(rows, *book.last_udid)) return;
  }
  facts::set_last_phone(std::nullopt);
  std::lock_guard lock(book.last_udid_mutex);
  book.last_udid.reset();
}

// True the first time this phone shows this problem while it stays listed.
bool first_sighting(ReporterBook& book, const std::string& udid, std::uint64_t fingerprint) {
  std::lock_guard lock(book.problems_mutex);
  return book.problems.emplace(udid, fingerprint).second;
}

void report_problem(Application& app, const core::device::ListingFailure& problem) {
  std::optional<core::observe::ObserveStep> step;
  // The `no_step` value becomes an absent step; any other value is cast to an observe step.
  if (problem.observe.step != core::observe::no_step) step = static_cast<core::observe::ObserveStep>(problem.observe.step);
  // The timing is taken without counting an attempt, and the trigger is always plug-in for these
  // listing problems.
  failures::report_failure(app, failures::Failure{.phase = "list",
                                                  .step = step,
                                                  .command = std::nullopt,
                                                  .kind = std::string(problem.kind),
                                                  .tier = std::nullopt,
                                                  .message = problem.message,
                                                  .detail = problem.detail,
                                                  .observation = problem.observe,
                                                  .udid = problem.udid,
                                                  .phone_hint = std::nullopt,
                                                  .timing = device_track_snapshot(app, problem.udid),
                                                  .trigger = FailureTrigger::plug_in,
                                                  .locked_waits = 0});
}

}  // namespace

TrackSnapshot track_device(Application& app, const std::string& udid, FailureTrigger trigger) {
  const auto diagnostics = ready(app);
  if (!diagnostics) return {};
  // A poisoned gate gives an empty snapshot; the count and the snapshot both use the current wall
  // time under the gate lock.
  auto gate = diagnostics->gate.lock_unless_poisoned();
  if (!gate) return {};
  return count_attempt((*gate)->tracks, udid, trigger, diagnostics->clock->wall_now());
}

TrackSnapshot device_track_snapshot(Application& app, const std::optional<std::string>& udid) {
  // Without a UDID the ready check is skipped entirely, and the snapshot is empty.
  const auto diagnostics = udid ? ready(app) : nullptr;
  if (!diagnostics) return {};
  auto gate = diagnostics->gate.lock_unless_poisoned();
  if (!gate) return {};
  return track_snapshot((*gate)->tracks, *udid, diagnostics->clock->wall_now());
}

void track_device_listing(Application& app, const core::device::DeviceListing& listing) {
  const auto diagnostics = ready(app);
  if (!diagnostics) return;
  ReporterBook& book = diagnostics->reporter;
  {
    // Clearing this lets the next failed listing report again, even one of the same kind as
    // before.
    std::lock_guard lock(book.listing_failure_mutex);
    book.listing_failure.reset();
  }
  learn_names(book, listing.rows);
  {
    std::lock_guard lock(book.problems_mutex);
    // A phone that leaves and is plugged in again reports the same problem once more, since its
    // sightings are dropped here.
    std::erase_if(book.problems, [&](const auto& problem) { return !listed(listing.rows, problem.first); });
  }
  if (auto gate = diagnostics->gate.lock_unless_poisoned()) {
    // Tracks are synced under the gate lock, using `listing_seen` for the run's first listing.
    sync_device_tracks((*gate)->tracks, (*gate)->listing_seen, listing.rows, diagnostics->clock->wall_now());
  }
  forget_last_phone_if_gone(book, listing.rows);
  {
    std::lock_guard lock(book.rows_mutex);
    book.rows = listing.rows;
  }
  for (const auto& problem : listing.failures) {
    // The fingerprint covers kind and detail but not the message; the same kind with a different
    // detail counts as a new problem.
    const std::array<std::string_view, 2> texts = {problem.kind, problem.detail};
    if (first_sighting(book, problem.udid, failures::failure_fingerprint(texts))) report_problem(app, problem);
  }
}

void track_listing_failure(Application& app, const core::device::DeviceError& error,
                           const std::optional<AppError>& replacement) {
  const auto diagnostics = ready(app);
  if (!diagnostics) return;
  // This kind is the repeat key: the replacement's kind when one is given, else the error's code.
  const std::string kind(replacement ? replacement->kind : error.code());
  {
    ReporterBook& book = diagnostics->reporter;
    std::lock_guard lock(book.listing_failure_mutex);
    // An empty record never equals the kind, so the first failure after a success reports.
    // Example: kinds A, A report once; A, B, A report three times.
    const bool repeated = book.listing_failure == kind;
    book.listing_failure = kind;
    if (repeated) return;
  }
  // The report is made after the lock is released.
  failures::report_failure(
      app, failures::Failure{.phase = "service",
                             .step = core::observe::ObserveStep::service,
                             .command = std::nullopt,
                             .kind = kind,
                             .tier = std::nullopt,
                             .message = replacement ? replacement->message : core::device::describe_device_error(error),
                             .detail = core::device::device_error_chain(error),
                             .observation = {},
                             .udid = std::nullopt,
                             .phone_hint = std::nullopt,
                             .timing = {},
                             .trigger = FailureTrigger::none,
                             .locked_waits = 0});
}

}  // namespace korvane::app::diagnostics::tracking
