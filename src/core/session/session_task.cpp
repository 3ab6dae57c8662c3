/*
 * Runs one phone's session: run repeats connection attempts until one ends the session, then end
 * publishes the closed link and refuses what is still queued. An attempt runs the preparation
 * pipeline as a separate task while still taking requests, opens the location channel under a time
 * limit, re-asserts the live slot and enters the connected loop. A failed step publishes fault or
 * blocked and waits for the user's next request, reading pending_ before the channel.
 */
#include "core/session/session_task.hpp"

#include <mutex>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "base/async/notify.hpp"
#include "base/log/log.hpp"

namespace korvane::core::session {

namespace {

constexpr auto log_target = "korvane_core::session";

// A failed connection attempt with one of these kinds ends in `fault`, any other in `blocked`.
bool is_connect_fault(const DeviceError& error) {
  using K = device::DeviceErrorKind;
  // Kinds not listed here fall to default and make the link blocked.
  switch (error.kind()) {
    case K::device_gone:
    case K::ddi_mount_failed:
    case K::tunnel_failed:
    case K::session_closed:
    case K::device: return true;
    default: return false;
  }
}

// The pipeline runs as a task of its own so that requests can be taken while it works.
struct PipelineRun {
  // The mutex guards result, written by the pipeline task and read by run_pipeline; done wakes
  // run_pipeline once it is set.
  std::mutex mutex;
  std::optional<pipeline::DeviceResult<pipeline::PreparedDevice>> result;
  base::Notify done;
};

}  // namespace

DeviceError request_timed_out() { return DeviceError{device::Device{PhonewireError{PhonewireError::Kind::Timeout}}}; }

SessionTask::SessionTask(std::shared_ptr<pipeline::PhoneLink> phone, SessionConfig config, SessionServices services,
                         base::Channel<SessionRequest> requests, std::shared_ptr<StateWriter> state)
    : phone_(std::move(phone)),
      config_(std::move(config)),
      services_(std::move(services)),
      requests_(std::move(requests)),
      state_(std::move(state)),
      slots_(services_.make_follower) {
  // Registers attention_ with the channel, so request arrivals and the channel closing also wake a
  // playing route's wait for its next tick.
  requests_.watch_arrivals(attention_);
}

asio::awaitable<void> SessionTask::run() {
  for (;;) {
    const Outcome outcome = co_await connection_attempt();
    if (outcome == Outcome::end) break;
  }
  end();
}

asio::awaitable<SessionTask::Outcome> SessionTask::connection_attempt() {
  // GCC 12 miscompiles some co_await forms (inside conditions, with temporaries built in the
  // awaited call), so this task awaits into named values and passes named arguments.
  observe().reset();
  if (config_.failure_hook) config_.failure_hook->attempt_started(trigger_);

  auto prepared = co_await run_pipeline();
  // No pipeline result means a shutdown request or a closed channel came during preparation; the
  // session ends without a failure report.
  if (!prepared) {
    if (config_.failure_hook) config_.failure_hook->attempt_abandoned(observe().take());
    co_return Outcome::end;
  }
  if (!*prepared) {
    KLOG(warn, log_target, "connect failed", {"error", device::device_error_chain(prepared->error())});
    const Outcome outcome = co_await connection_failure(prepared->error());
    co_return outcome;
  }

  Connection connection{std::move(**prepared), nullptr};
  observe().step(observe::ObserveStep::location_channel);
  auto channel = co_await open_location_channel(connection);
  if (!channel) {
    // The connection stays open until the down state ends.
    const Outcome outcome = co_await connection_failure(channel.error());
    co_return outcome;
  }
  connection.channel = std::move(*channel);

  observe().step(observe::ObserveStep::ready);
  if (config_.failure_hook) config_.failure_hook->attempt_succeeded(observe().take());
  attempt_ = 0;
  // A failed clear is only logged; the connection goes on.
  if (config_.clear_on_connect) {
    auto cleared = co_await clear(connection);
    if (!cleared) {
      KLOG(debug, log_target, "clear on connect failed", {"error", device::describe_device_error(cleared.error())});
    }
  }
  state_->publish_link(link::Ready{});
  // A location or route set while the link was down is sent now, e.g. a SetLocation taken in
  // wait_while_down reaches the phone here; a failed send is only logged.
  if (slots_.live()) {
    auto sent = co_await simulate(connection, slots_.live()->fix.coordinate);
    if (!sent) {
      KLOG(debug, log_target, "could not re-assert location", {"error", device::describe_device_error(sent.error())});
    }
  }
  const Outcome outcome = co_await connected_loop(connection);
  co_return outcome;
}

asio::awaitable<pipeline::DeviceResult<std::unique_ptr<pipeline::LocationChannel>>> SessionTask::open_location_channel(
    Connection& connection) {
  using namespace asio::experimental::awaitable_operators;
  // Races the opening against the request timeout; the || operator cancels whichever side loses,
  // and index 1 means the timer won.
  auto opened = co_await (connection.device.instruments->open_location_channel() ||
                          services_.clock->sleep_for(services_.device_request_timeout));
  if (opened.index() == 1) co_return std::unexpected(request_timed_out());
  auto& channel = std::get<0>(opened);
  if (!channel) co_return std::unexpected(device::device_error_from(std::move(channel.error()), observe()));
  co_return std::move(*channel);
}

asio::awaitable<std::optional<pipeline::DeviceResult<pipeline::PreparedDevice>>> SessionTask::run_pipeline() {
  using namespace asio::experimental::awaitable_operators;
  auto run = std::make_shared<PipelineRun>();
  auto executor = co_await asio::this_coro::executor;
  pipeline::PrepareInput input{
      .phone = phone_,
      .ddi_folders = config_.image_folders,
      .ddi_source = config_.image_source,
      .disk_image_stage = services_.disk_image_stage,
      .state = state_.get(),
      .clock = services_.clock,
      .limits = services_.preparation_limits,
      .executor = executor,
      .observe = observe(),
  };
  auto task = base::spawn(
      executor,
      [run, input = std::move(input)]() mutable -> asio::awaitable<void> {
        auto result = co_await pipeline::prepare_device(std::move(input));
        {
          std::lock_guard lock(run->mutex);
          run->result.emplace(std::move(result));
        }
        run->done.notify();
      },
      "prepare_device");

  // Cancels the pipeline task and waits for it to finish, so no preparation work continues after
  // run_pipeline returns.
  auto abandon = [&]() -> asio::awaitable<void> {
    task.cancel();
    co_await task.join();
  };
  for (;;) {
    // Requests come first: a request that is ready is taken before the pipeline is looked at.
    if (auto request = requests_.try_receive()) {
      // A shutdown is answered as done before the pipeline is stopped; any other request is set
      // aside in pending_, in arrival order.
      if (request->is<request::Shutdown>()) {
        request->reply.send(RequestResult{});
        co_await abandon();
        co_return std::nullopt;
      }
      pending_.push_back(std::move(*request));
      continue;
    }
    // Checked after try_receive, so a closed channel ends the session only once its queued
    // requests are taken.
    if (requests_.closed()) {
      co_await abandon();
      co_return std::nullopt;
    }
    {
      std::lock_guard lock(run->mutex);
      if (run->result) co_return std::move(run->result);
    }
    // Either a request or the pipeline's completion wakes the loop, which then checks both in the
    // order above.
    co_await (requests_.wait_readable() || run->done.wait());
  }
}

asio::awaitable<SessionTask::Outcome> SessionTask::connection_failure(const DeviceError& error) {
  auto reason = device::error_reason(error);
  LinkState link = is_connect_fault(error) ? LinkState{link::Fault{std::move(reason)}}
                                           : LinkState{link::Blocked{std::move(reason)}};
  report_link_failure(error, FailurePhase::connect, {}, std::move(link));
  const Outcome outcome = co_await wait_while_down();
  co_return outcome;
}

// Suspend and resume only move the slots and keep waiting; every other request is answered as done
// at once, before any phone is reached. A closed channel with nothing in pending_ ends the
// session.
asio::awaitable<SessionTask::Outcome> SessionTask::wait_while_down() {
  for (;;) {
    std::optional<SessionRequest> request;
    if (!pending_.empty()) {
      request = std::move(pending_.front());
      pending_.pop_front();
    } else {
      request = co_await requests_.receive();
    }
    if (!request) co_return Outcome::end;

    auto& payload = request->payload;
    if (std::holds_alternative<request::Suspend>(payload)) {
      slots_.park_route();
      publish_live();
      request->reply.send(RequestResult{});
      continue;
    }
    if (std::holds_alternative<request::Resume>(payload)) {
      slots_.unpark_route();
      publish_live();
      request->reply.send(RequestResult{});
      continue;
    }
    request->reply.send(RequestResult{});
    if (std::holds_alternative<request::Shutdown>(payload)) co_return Outcome::end;

    // Any other request is remembered in the slots and starts a new attempt; the position
    // reaches the phone once it is connected again.
    trigger_ = std::holds_alternative<request::Reconnect>(payload) ? ConnectTrigger::user_reconnect
                                                                    : ConnectTrigger::request_while_down;
    // For example a SetLocation while blocked makes its coordinate the live quick location and
    // sets the trigger to request_while_down; the next attempt sends it once connected.
    if (auto* set = std::get_if<request::SetLocation>(&payload)) {
      slots_.set_quick(set->coordinate);
    } else if (auto* start = std::get_if<request::StartRoute>(&payload)) {
      slots_.begin_route(std::move(start->input));
    } else if (std::holds_alternative<request::Deactivate>(payload) || std::holds_alternative<request::Reset>(payload)) {
      // Deactivate and reset empty both slots; reconnect leaves them as they are.
      slots_.end_route();
    }
    publish_live();
    state_->publish_connecting(ConnectStage::developer_mode);
    co_return Outcome::reconnect;
  }
}

// Order matters: pending requests are answered, then the channel is closed so no later send
// succeeds, then what it still holds is drained, and only then is the state closed.
void SessionTask::end() {
  state_->publish_link(link::Closed{});
  // The session ends on the application's word (a shutdown, or every handle gone): the requests
  // still queued are answered that it is closed, which is no failure to report.
  const DeviceError closed{device::SessionClosed{}};
  for (auto& request : pending_) request.reply.send(std::unexpected(closed));
  pending_.clear();
  requests_.close();
  while (auto request = requests_.try_receive()) request->reply.send(std::unexpected(closed));
  state_->close();
}

void SessionTask::publish_live() { state_->publish_live(slots_.live_status(), slots_.parked_status()); }

// The observer hears of the failure before the link state changes; the LinkFailure refers to
// error, so it is valid only during the call.
void SessionTask::report_link_failure(const DeviceError& error, FailurePhase phase, std::string_view request_name,
                                      LinkState link) {
  if (config_.failure_hook) {
    config_.failure_hook->link_failed(LinkFailure{
        .phase = phase,
        .request_name = request_name,
        .record = observe().take(),
        .error = error,
        .kind = link_kind_word(link),
    });
  }
  state_->publish_link(std::move(link));
}

}  // namespace korvane::core::session
