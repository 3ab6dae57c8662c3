/*
 * Runs the heartbeat loop. Each round races one read against a sleep to a clock deadline, decodes
 * whatever arrived into the next interval, and answers with a Polo. read_marco turns a message
 * into an interval or an error. cancelled() reads the coroutine's cancellation state, because
 * throwing on cancellation is switched off and a cancelled await completes normally.
 */
#include "core/pipeline/heartbeat.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "base/log/log.hpp"

namespace korvane::core::pipeline {

namespace {

using namespace std::chrono_literals;

constexpr auto log_target = "korvane_core::pipeline";
constexpr std::uint64_t first_interval_secs = 15;
constexpr std::uint64_t interval_grace_secs = 5;
// Longer waits than this cannot be told apart from "never" and would overflow the clock.
constexpr std::uint64_t longest_wait_secs = std::uint64_t{365} * 24 * 3600;

PhonewireError heartbeat_error(phonewire::HeartbeatError::Kind kind) { return phonewire::HeartbeatError{kind}; }

// What one Marco says: the next interval, or why the wait failed.
WireResult<std::uint64_t> read_marco(const HeartbeatMessage& message) {
  using Form = HeartbeatMessage::Interval;
  // Interval is checked before Command, so a message that carries both yields its interval.
  if (message.interval_form == Form::unsigned_integer) return message.interval_secs;
  if (message.interval_form == Form::negative_integer) {
    return std::unexpected(PhonewireError::unexpected_response("heartbeat Interval is not a valid unsigned integer"));
  }
  // An absent or non-integer Interval falls through to the Command check.
  if (message.command) {
    // SleepyTime gets its own HeartbeatError kind; any other command text is an unexpected
    // response.
    if (*message.command == "SleepyTime") {
      return std::unexpected(heartbeat_error(phonewire::HeartbeatError::Kind::SleepyTime));
    }
    return std::unexpected(PhonewireError::unexpected_response("unexpected heartbeat Command: " + *message.command));
  }
  return std::unexpected(PhonewireError::unexpected_response("heartbeat response missing both Interval and Command"));
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<void> heartbeat_task(std::unique_ptr<HeartbeatConnection> connection, AliveFlag alive,
                                     std::shared_ptr<base::Clock> clock) {
  using namespace asio::experimental::awaitable_operators;
  // A cancelled wait must not end the task as a failure, so cancellation is checked by hand.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::uint64_t interval = first_interval_secs;
  for (;;) {
    // Interval already includes the grace after the first round, so the min caps that sum. For
    // example, a Marco of 30 gives 35, and the deadline is now + 35 s.
    const auto deadline = clock->mono_now() + std::chrono::seconds(std::min(interval, longest_wait_secs));
    // The `||` operator completes with whichever operation finishes first and cancels the other.
    // Variant index 0 holds the read result and index 1 the sleep.
    auto raced = co_await (connection->read_message() || clock->sleep_until(deadline));
    // Checked right after the race, because a cancelled race returns normally instead of throwing.
    const bool stopped_waiting = co_await cancelled();
    if (stopped_waiting) co_return;

    // Stays Timeout when the sleep won the race.
    WireResult<std::uint64_t> marco = std::unexpected(heartbeat_error(phonewire::HeartbeatError::Kind::Timeout));
    if (raced.index() == 0) {
      auto& message = std::get<0>(raced);
      marco = message ? read_marco(*message) : std::unexpected(std::move(message.error()));
    }
    if (!marco) {
      KLOG(debug, log_target, "heartbeat stopped waiting for marco", {"error", marco.error().display()});
      break;
    }
    // The announced interval is capped before the grace is added, so the sum cannot overflow.
    interval = std::min(*marco, longest_wait_secs) + interval_grace_secs;
    auto polo = co_await connection->send_polo();
    const bool stopped_answering = co_await cancelled();
    if (stopped_answering) co_return;
    if (!polo) {
      KLOG(debug, log_target, "heartbeat failed to answer", {"error", polo.error().display()});
      break;
    }
  }
  // Reached only through a failure break; both cancellation paths return earlier and leave the
  // flag raised.
  alive->store(false);
  connection.reset();
}

}  // namespace korvane::core::pipeline
