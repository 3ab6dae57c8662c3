/*
 * Turns a failure into a redacted error report. `report_failure` first counts the failure's kind
 * in the day's ledger under the current surface. It then computes the fingerprint and asks the
 * report gate. Only when the gate allows does it describe the phone, scrub and cap the texts, and
 * hand everything to a spawned report build. Because counting comes before the gate, refused
 * failures still appear in the daily counts.
 */
#include "app/diagnostics/failures/report_failure.hpp"

#include "app/application.hpp"
#include "app/diagnostics/facts/phone_facts.hpp"
#include "app/diagnostics/gate/report_gate.hpp"
#include "app/diagnostics/ledger/counts_ledger.hpp"
#include "app/diagnostics/report/report_build.hpp"
#include "app/diagnostics/state/diagnostics.hpp"
#include "app/diagnostics/state/process_values.hpp"
#include "app/devices/known_devices.hpp"

namespace korvane::app::diagnostics::failures {
namespace {

// Longest redacted texts of a report, in characters.
constexpr std::size_t max_message_chars = 500;
constexpr std::size_t max_detail_chars = 2'000;
constexpr std::size_t max_raw_chars = 500;
// Steps passed that a report names; later ones are dropped.
constexpr std::size_t max_steps_ok = 16;

// When the gate lock is poisoned, the report is refused instead of bypassing the limits.
bool gate_allows(state::Diagnostics& diagnostics, const Failure& failure, std::uint64_t fingerprint) {
  auto gate = diagnostics.gate.lock_unless_poisoned();
  if (!gate) return false;
  std::optional<std::string_view> udid;
  if (failure.udid) udid = *failure.udid;
  // The wall clock drives both the gate's day roll and its per-fingerprint interval.
  return gate::report_gate_allow(**gate, udid, fingerprint, diagnostics.clock->wall_now());
}

bool known_here(Application& app, const std::string& udid) {
  const auto known = app.shared().get<KnownDevices>();
  return known && known->is_known(udid);
}

// Listing facts come first, and the caller's hint is the fallback. The hint is checked against the
// known devices only when a udid exists; without one it is never marked known. Whatever phone is
// found is remembered as the last phone.
std::optional<facts::Phone> described_phone(Application& app, state::Diagnostics& diagnostics, const Failure& failure) {
  std::optional<facts::Phone> phone;
  if (failure.udid) {
    phone = facts::phone_facts(app, diagnostics, *failure.udid, failure.observation, failure.kind);
    if (!phone && failure.phone_hint) {
      phone = facts::phone_from_hint(failure.phone_hint->model, failure.phone_hint->ios, known_here(app, *failure.udid));
    }
  } else if (failure.phone_hint) {
    phone = facts::phone_from_hint(failure.phone_hint->model, failure.phone_hint->ios, false);
  }
  if (phone) facts::remember_last_phone(diagnostics, failure.udid, *phone);
  return phone;
}

std::vector<std::string> steps_ok(const core::observe::ObserveRecord& observation) {
  std::vector<std::string> names;
  for (const std::uint8_t code : observation.steps_ok) {
    // Only the first 16 passed steps are named; the 17th and later are dropped.
    if (names.size() == max_steps_ok) break;
    names.emplace_back(core::observe::step_name(static_cast<core::observe::ObserveStep>(code)));
  }
  return names;
}

std::optional<std::string> scrubbed(state::Diagnostics& diagnostics, const std::optional<std::string>& text,
                                    std::size_t cap) {
  // An absent text stays absent instead of becoming an empty scrubbed string.
  if (!text) return std::nullopt;
  return state::scrub_text(diagnostics, *text, cap);
}

}  // namespace

void report_failure(Application& app, Failure failure) {
  const auto diagnostics = app.shared().get<state::Diagnostics>();
  // With no diagnostics state, or with diagnostics switched off, nothing is counted or reported.
  if (!diagnostics || !state::diagnostics_enabled()) return;
  ledger::ledger_count_error(diagnostics->counts, state::surface_text(state::current_surface()), failure.kind);

  const std::uint64_t fingerprint = failure_fingerprint(failure);
  // The fingerprint reads the failure's texts, so it must be computed before they are moved into
  // the report below.
  if (!gate_allows(*diagnostics, failure, fingerprint)) return;

  auto phone = described_phone(app, *diagnostics, failure);
  std::optional<std::string> step;
  if (failure.step) step = std::string(core::observe::step_name(*failure.step));
  // Phase, command, kind and tier are moved out of `failure`, so nothing may read them after this
  // point.
  report::ReportedFailure reported{
      .phase = std::move(failure.phase),
      .step = std::move(step),
      .command = std::move(failure.command),
      .kind = std::move(failure.kind),
      .tier = std::move(failure.tier),
      .message = state::scrub_text(*diagnostics, failure.message, max_message_chars),
      .detail = scrubbed(*diagnostics, failure.detail, max_detail_chars),
      .raw = scrubbed(*diagnostics, failure.observation.detail, max_raw_chars),
      .attempt = failure.timing.attempt,
      .trigger = std::string(trigger_name(failure.trigger)),
      .seconds_since_plug_in = failure.timing.seconds_since_plug_in,
      .seen_at_first_poll = failure.timing.seen_at_first_poll,
      .locked_waits = failure.locked_waits,
      .steps_ok = steps_ok(failure.observation)};
  report::spawn_report_build(app, report::source::phone, std::move(phone), std::move(reported), std::nullopt);
}

}  // namespace korvane::app::diagnostics::failures
