#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "core/pipeline/prepare.hpp"
#include "core/session/config.hpp"
#include "core/session/request.hpp"
#include "core/session/slots.hpp"
#include "core/session/state_cell.hpp"

namespace korvane::core::session {

// The error of a phone that left a request unanswered for longer than the session waits.
DeviceError request_timed_out();

// The task that owns one phone's session for its whole life: it connects (the preparation
// pipeline, then the location channel), serves requests and plays routes while connected,
// reconnects after transient failures, waits for the user's next request while the link is
// down, and publishes every change. Its observation record is its own and serves every
// connection attempt in turn.
class SessionTask {
 public:
  SessionTask(std::shared_ptr<pipeline::PhoneLink> phone, SessionConfig config, SessionServices services,
              base::Channel<SessionRequest> requests, std::shared_ptr<StateWriter> state);

  // The task body; returns when the session has ended.
  asio::awaitable<void> run();

 private:
  enum class Outcome { reconnect, end };
  struct Connection {
    pipeline::PreparedDevice device;
    std::unique_ptr<pipeline::LocationChannel> channel;
  };
  // When the next tick of a playing route is due.
  struct TickSchedule {
    base::MonoTime next;
    base::Duration period;
    void fired(base::MonoTime now);
  };
  enum class Wake { request, closed, tick, heartbeat_ended };

  observe::Observe observe() { return observe::Observe{record_}; }

  // Connecting.
  asio::awaitable<Outcome> connection_attempt();
  asio::awaitable<std::optional<pipeline::DeviceResult<pipeline::PreparedDevice>>> run_pipeline();
  asio::awaitable<pipeline::DeviceResult<std::unique_ptr<pipeline::LocationChannel>>> open_location_channel(
      Connection& connection);
  asio::awaitable<Outcome> connection_failure(const DeviceError& error);
  asio::awaitable<Outcome> wait_while_down();
  void end();

  // Connected.
  asio::awaitable<Outcome> connected_loop(Connection& connection);
  asio::awaitable<Wake> next_event(std::optional<SessionRequest>& request, const TickSchedule& ticks,
                                   const base::TaskHandle& heartbeat);
  asio::awaitable<std::optional<Outcome>> handle_request(Connection& connection, SessionRequest& request);
  asio::awaitable<RequestResult> serve(Connection& connection, RequestPayload& payload);
  asio::awaitable<std::optional<Outcome>> handle_tick(Connection& connection);
  void transient_failure(const DeviceError& error, FailurePhase phase, std::string_view request_name = {});

  // A location request to the phone, bounded in time.
  asio::awaitable<RequestResult> bounded(asio::awaitable<RequestResult> request);
  asio::awaitable<RequestResult> simulate(Connection& connection, Coordinate coordinate);
  asio::awaitable<RequestResult> clear(Connection& connection);

  void publish_live();
  void report_link_failure(const DeviceError& error, FailurePhase phase, std::string_view request_name, LinkState link);

  std::shared_ptr<pipeline::PhoneLink> phone_;
  SessionConfig config_;
  SessionServices services_;
  base::Channel<SessionRequest> requests_;
  std::shared_ptr<StateWriter> state_;
  RouteSlots slots_;
  std::uint32_t attempt_ = 0;
  ConnectTrigger trigger_ = ConnectTrigger::first;
  std::deque<SessionRequest> pending_;
  observe::ObserveRecord record_;
  base::MonoTime tick_reference_{};
  // Notified when a request arrives, the request channel closes or the heartbeat ends: what a
  // playing route's wait for its next tick watches besides the time.
  std::shared_ptr<base::Notify> attention_ = std::make_shared<base::Notify>();
};

}  // namespace korvane::core::session
