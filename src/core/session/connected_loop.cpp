// The connected part of the session task: requests and route ticks while the phone is reachable.

#include <asio/experimental/awaitable_operators.hpp>

#include "base/log/log.hpp"
#include "core/session/session_task.hpp"

namespace korvane::core::session {

namespace {

constexpr auto log_target = "korvane_core::session";

}  // namespace

void SessionTask::TickSchedule::fired(base::MonoTime now) {
  // A tick that comes a whole period late or more starts the cadence again from now, so missed
  // ticks are never caught up in a burst.
  next = now - next >= period ? now + period : next + period;
}

asio::awaitable<SessionTask::Outcome> SessionTask::connected_loop(Connection& connection) {
  // The first tick is due at once.
  TickSchedule ticks{services_.clock->mono_now(), config_.tick};
  tick_reference_ = services_.clock->mono_now();
  const base::TaskHandle& heartbeat = connection.device.heartbeat;
  if (heartbeat.valid()) heartbeat.notify_when_finished(attention_);
  for (;;) {
    // A heartbeat that stopped ends the wait for the next request or tick, so a silent phone
    // leaves ready within the heartbeat's own time-out even when nothing is asked of it.
    if (!connection.device.alive->load() || (heartbeat.valid() && heartbeat.finished())) {
      KLOG(debug, log_target, "heartbeat stopped answering");
      const PhonewireError heartbeat_timeout{phonewire::HeartbeatError{phonewire::HeartbeatError::Kind::Timeout}};
      transient_failure(DeviceError{device::TunnelFailed{heartbeat_timeout}}, FailurePhase::drive);
      co_return Outcome::reconnect;
    }

    std::optional<SessionRequest> request;
    if (!pending_.empty()) {
      request = std::move(pending_.front());
      pending_.pop_front();
    } else {
      const Wake wake = co_await next_event(request, ticks, heartbeat);
      if (wake == Wake::closed) co_return Outcome::end;
      if (wake == Wake::heartbeat_ended) continue;
      if (wake == Wake::tick) {
        ticks.fired(services_.clock->mono_now());
        const auto outcome = co_await handle_tick(connection);
        if (outcome) co_return *outcome;
        continue;
      }
    }
    tick_reference_ = services_.clock->mono_now();
    const auto outcome = co_await handle_request(connection, *request);
    if (outcome) co_return *outcome;
  }
}

asio::awaitable<SessionTask::Wake> SessionTask::next_event(std::optional<SessionRequest>& request,
                                                           const TickSchedule& ticks, const base::TaskHandle& heartbeat) {
  using namespace asio::experimental::awaitable_operators;
  // A session without a heartbeat task waits for requests and ticks alone.
  const bool watch_heartbeat = heartbeat.valid();
  for (;;) {
    // Requests are always preferred to the tick; ticks run only while a route plays.
    if ((request = requests_.try_receive())) co_return Wake::request;
    if (requests_.closed()) co_return Wake::closed;
    if (watch_heartbeat && heartbeat.finished()) co_return Wake::heartbeat_ended;
    if (!slots_.live_route_running()) {
      if (!watch_heartbeat) {
        const bool readable = co_await requests_.wait_readable();
        if (!readable) co_return Wake::closed;
        continue;
      }
      const auto woke = co_await (requests_.wait_readable() || heartbeat.join());
      if (woke.index() == 0 && !std::get<0>(woke)) co_return Wake::closed;
      continue;
    }
    if (services_.clock->mono_now() >= ticks.next) co_return Wake::tick;
    // One signal for requests and the heartbeat, raced by the clock against the tick: a
    // wake-up may be left over from an earlier wait, and the loop looks again.
    co_await services_.clock->wait_until(attention_, ticks.next);
  }
}

asio::awaitable<std::optional<SessionTask::Outcome>> SessionTask::handle_request(Connection& connection,
                                                                                SessionRequest& request) {
  auto& payload = request.payload;
  if (std::holds_alternative<request::Reconnect>(payload)) {
    trigger_ = ConnectTrigger::user_reconnect;
    request.reply.send(RequestResult{});
    co_return Outcome::reconnect;
  }
  if (std::holds_alternative<request::Shutdown>(payload)) {
    if (config_.clear_on_quit && slots_.live()) {
      auto cleared = co_await clear(connection);
      if (!cleared) {
        KLOG(warn, log_target, "could not clear location on shutdown",
             {"error", device::describe_device_error(cleared.error())});
      }
    }
    slots_.end_route();
    publish_live();
    request.reply.send(RequestResult{});
    co_return Outcome::end;
  }

  auto result = co_await serve(connection, payload);
  if (result) {
    request.reply.send(RequestResult{});
    co_return std::nullopt;
  }
  const auto& error = result.error();
  if (error.transient()) {
    transient_failure(error, FailurePhase::command, request.name());
    request.reply.send(std::move(result));
    co_return Outcome::reconnect;
  }
  report_link_failure(error, FailurePhase::command, request.name(), link::Blocked{device::error_reason(error)});
  request.reply.send(std::move(result));
  co_return std::nullopt;
}

asio::awaitable<RequestResult> SessionTask::serve(Connection& connection, RequestPayload& payload) {
  if (auto* set = std::get_if<request::SetLocation>(&payload)) {
    auto sent = co_await simulate(connection, set->coordinate);
    if (sent) {
      slots_.set_quick(set->coordinate);
      publish_live();
    }
    co_return sent;
  }
  if (auto* start = std::get_if<request::StartRoute>(&payload)) {
    auto first = slots_.begin_route(std::move(start->input));
    if (!first) {
      KLOG(debug, log_target, "route plan produced no first fix");
      co_return RequestResult{};
    }
    auto sent = co_await simulate(connection, first->coordinate);
    if (sent) publish_live();
    co_return sent;
  }
  if (std::holds_alternative<request::Deactivate>(payload) || std::holds_alternative<request::Reset>(payload)) {
    auto cleared = co_await clear(connection);
    if (cleared) {
      slots_.end_route();
      publish_live();
    }
    co_return cleared;
  }
  if (std::holds_alternative<request::Suspend>(payload)) {
    slots_.park_route();
    publish_live();
    co_return RequestResult{};
  }
  // Resume: the parked route goes live again and the phone is shown its last fix.
  auto fix = slots_.unpark_route();
  if (!fix) co_return RequestResult{};
  auto sent = co_await simulate(connection, fix->coordinate);
  if (sent) publish_live();
  co_return sent;
}

asio::awaitable<std::optional<SessionTask::Outcome>> SessionTask::handle_tick(Connection& connection) {
  const auto now = services_.clock->mono_now();
  const auto elapsed = std::max(now - tick_reference_, base::Duration::zero());
  tick_reference_ = now;

  auto& live = *slots_.live();
  auto fix = live.follower->advance(elapsed);
  if (!fix) co_return std::nullopt;
  live.fix = *fix;
  auto sent = co_await simulate(connection, fix->coordinate);
  if (sent && live.follower->finished() && live.follower->completion() == EndBehaviour::reset_location) {
    sent = co_await clear(connection);
    if (sent) slots_.end_route();
  }
  if (!sent) {
    // On a tick every failure counts as transient, whatever its kind.
    transient_failure(sent.error(), FailurePhase::drive);
    co_return Outcome::reconnect;
  }
  publish_live();
  co_return std::nullopt;
}

void SessionTask::transient_failure(const DeviceError& error, FailurePhase phase, std::string_view request_name) {
  ++attempt_;
  trigger_ = ConnectTrigger::transient_failure;
  auto reason = device::error_reason(error);
  LinkState link = attempt_ <= config_.attempts_before_fault
                       ? LinkState{link::Retrying{attempt_, config_.attempts_before_fault, std::move(reason)}}
                       : LinkState{link::Fault{std::move(reason)}};
  report_link_failure(error, phase, request_name, std::move(link));
}

asio::awaitable<RequestResult> SessionTask::bounded(asio::awaitable<RequestResult> request) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (std::move(request) || services_.clock->sleep_for(services_.device_request_timeout));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::unexpected(request_timed_out());
}

asio::awaitable<RequestResult> SessionTask::simulate(Connection& connection, Coordinate coordinate) {
  return bounded(connection.channel->simulate_location(coordinate.latitude, coordinate.longitude, observe()));
}

asio::awaitable<RequestResult> SessionTask::clear(Connection& connection) {
  return bounded(connection.channel->clear_location(observe()));
}

}  // namespace korvane::core::session
