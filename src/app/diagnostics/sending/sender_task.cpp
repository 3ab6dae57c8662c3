/*
 * Runs the diagnostics sender, a long-lived task that keeps the report queue, counts ledger and
 * last-sent record in the shared diagnostics state up to date. On each pass it turns crash records
 * into reports, posts the due error reports one by one, then posts each finished day of counts.
 * Passes run at start, on a fixed monotonic tick, and whenever a new report or a survived crash
 * wakes the task.
 */
#include "app/diagnostics/sending/sender_task.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "app/diagnostics/ledger/day_key.hpp"
#include "app/diagnostics/sending/counts_report.hpp"
#include "app/diagnostics/sending/send_json.hpp"
#include "base/async/blocking.hpp"
#include "base/fs/files.hpp"
#include "base/log/log.hpp"

namespace korvane::app::diagnostics::sending {
namespace {

constexpr std::string_view log_target = "korvane_app::diagnostics";

std::uint64_t now_seconds(const state::Diagnostics& diagnostics) {
  return ledger::unix_seconds(diagnostics.clock->wall_now());
}

// Records what the service accepted and rewrites "last-sent.json" (the folder is not created;
// a failed write is ignored).
void remember_sent(state::Diagnostics& diagnostics, const std::string& text, bool report) {
  const std::uint64_t at = now_seconds(diagnostics);
  // The lock is held through the file write, so the file matches the record it was written from.
  auto last_sent = diagnostics.last_sent.lock();
  if (report) {
    last_sent->report = text;
    last_sent->report_at = at;
  } else {
    last_sent->counts = text;
    last_sent->counts_at = at;
  }
  if (diagnostics.folder) {
    (void)base::fs::write_atomic(state::last_sent_path(*diagnostics.folder), state::serialize_last_sent(*last_sent));
  }
}

void report_crashes(const SenderInputs& inputs) {
  auto& diagnostics = *inputs.diagnostics;
  if (!diagnostics.folder || !inputs.collect_crashes) return;
  // Every record counts as a crash, but only the ones the report gate allows become reports; the
  // gate's lock is released before the build starts.
  for (const auto& crash : inputs.collect_crashes(*diagnostics.folder / "crashes")) {
    ledger::ledger_bump(diagnostics.counts, ledger::Counter::crashes);
    bool allowed = false;
    {
      auto gate = diagnostics.gate.lock();
      allowed = gate::report_gate_allow_crash(*gate, diagnostics.clock->wall_now());
    }
    if (allowed && crash.start_report) crash.start_report();
    std::error_code ignored;
    // The file is removed whether or not it was reported, so it is counted once; a failed removal
    // is ignored.
    std::filesystem::remove(crash.file, ignored);
  }
}

asio::awaitable<void> send_reports(const SenderInputs& inputs) {
  auto& diagnostics = *inputs.diagnostics;
  for (;;) {
    const auto due = queue::queue_next_due(diagnostics.queue, now_seconds(diagnostics));
    for (std::size_t i = 0; i < due.dropped; ++i) ledger::ledger_bump(diagnostics.counts, ledger::Counter::reports_dropped);
    if (!due.entry) co_return;
    const queue::Entry& entry = *due.entry;
    const SendOutcome outcome = co_await send_json(*inputs.pool, inputs.service, entry.body, reports_path, diagnostics.version);
    // A 429 or a failed post keeps the entry, reschedules it and ends the pass, so later entries
    // wait too; only RetryLater passes the service's seconds.
    if (const auto* later = std::get_if<RetryLater>(&outcome)) {
      queue::queue_retry_later(diagnostics.queue, entry.report_id, now_seconds(diagnostics), later->seconds);
      co_return;
    }
    if (std::holds_alternative<Failed>(outcome)) {
      queue::queue_retry_later(diagnostics.queue, entry.report_id, now_seconds(diagnostics), std::nullopt);
      co_return;
    }
    // Accepted, NotStored and Refused all remove the entry, but only Accepted becomes the
    // last-sent report and only Refused counts as dropped.
    queue::queue_remove(diagnostics.queue, entry.report_id);
    if (std::holds_alternative<Accepted>(outcome)) remember_sent(diagnostics, entry.body, true);
    if (const auto* refused = std::get_if<Refused>(&outcome)) {
      KLOG(warn, log_target, "an error report was refused, dropping it", {"status", refused->status});
      ledger::ledger_bump(diagnostics.counts, ledger::Counter::reports_dropped);
    }
    if (!co_await diagnostics.clock->sleep_for(report_pause)) co_return;
  }
}

asio::awaitable<void> send_counts(const SenderInputs& inputs) {
  auto& diagnostics = *inputs.diagnostics;
  for (const auto& [key, day] : ledger::ledger_days_to_send(diagnostics.counts)) {
    const std::string text = counts_report_json(key, day, diagnostics.version);
    const SendOutcome outcome = co_await send_json(*inputs.pool, inputs.service, text, counts_path, diagnostics.version);
    // A day that must wait stays in the ledger for a later pass; Retry-After is not used here, and
    // days are sent without a pause.
    if (std::holds_alternative<RetryLater>(outcome) || std::holds_alternative<Failed>(outcome)) co_return;
    if (const auto* refused = std::get_if<Refused>(&outcome)) {
      KLOG(warn, log_target, "error counts refused, dropping the day", {"status", refused->status}, {"day", key});
    }
    ledger::ledger_forget_day(diagnostics.counts, key);
    if (std::holds_alternative<Accepted>(outcome)) remember_sent(diagnostics, text, false);
  }
}

}  // namespace

asio::awaitable<void> sender_pass(const SenderInputs& inputs) {
  auto& diagnostics = *inputs.diagnostics;
  // Saved before the settings check, so counts are written even while sending is off; the second
  // save keeps forgotten days and new bumps.
  ledger::save_counts_ledger(diagnostics.counts);
  const state::Settings flags = state::settings_flags(diagnostics);
  if (!flags.enabled || !flags.notice_seen) co_return;
  report_crashes(inputs);
  co_await send_reports(inputs);
  co_await send_counts(inputs);
  ledger::save_counts_ledger(diagnostics.counts);
}

asio::awaitable<void> diagnostics_sender_task(SenderInputs inputs) {
  using namespace asio::experimental::awaitable_operators;
  auto& diagnostics = *inputs.diagnostics;
  if (inputs.service_facts) {
    auto gather = [&inputs] { return inputs.service_facts(); };
    auto facts = co_await base::run_blocking(*inputs.pool, std::move(gather));
    *diagnostics.apple_service.lock() = std::move(facts);
  }
  auto& clock = *diagnostics.clock;
  // After each pass the tick moves on by whole periods until it is ahead of now: from 900, a pass
  // ending at 1,850 moves it to 2,700, while a wake-up at 300 leaves it at 900.
  auto tick = clock.mono_now();
  for (;;) {
    co_await sender_pass(inputs);
    while (tick <= clock.mono_now()) tick += sender_period;
    // Whichever comes first: the tick, the diagnostics' wake-up or a survived crash.
    const auto woken = co_await (clock.sleep_until(tick) || diagnostics.sender_wake.wait() || inputs.crash_wake->wait());
    // Each of the three waits yields a bool, and false from whichever finished first ends the
    // task.
    const bool live = std::visit([](bool done) { return done; }, woken);
    if (!live) co_return;
  }
}

}  // namespace korvane::app::diagnostics::sending
