#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "core/pipeline/phone_link.hpp"
#include "core/session/config.hpp"
#include "core/session/request.hpp"
#include "core/session/state_cell.hpp"

namespace korvane::core::session {

// How many requests wait for a session task at most; a sender waits for room, without limit.
inline constexpr std::size_t request_capacity = 32;

// The way into one phone's session. Copies are independent senders and readers of the same
// session. Every method sends one request and waits until the session task has handled it;
// requests from all copies are handled one at a time in the order the channel took them. When
// the last copy is dropped the request channel closes and the session ends.
class SessionHandle {
 public:
  asio::awaitable<RequestResult> set_location(Coordinate coordinate);
  asio::awaitable<RequestResult> start_route(RouteInput input);
  asio::awaitable<RequestResult> deactivate();
  asio::awaitable<RequestResult> suspend();
  asio::awaitable<RequestResult> resume();
  asio::awaitable<RequestResult> reset();
  asio::awaitable<RequestResult> reconnect();
  asio::awaitable<RequestResult> shutdown();

  // A handle over a request channel served by the caller rather than by `start_session`: for
  // stand-in sessions. The channel closes when the last copy of the handle goes.
  static SessionHandle over(base::Channel<SessionRequest> requests, StateCell cell,
                            std::shared_ptr<SessionObserver> observer = nullptr) {
    return SessionHandle(std::make_shared<Sender>(std::move(requests)), std::move(cell), std::move(observer));
  }

  // Sends one request and waits for its reply; session_closed once the session has ended.
  asio::awaitable<RequestResult> send_request(RequestPayload payload);

  // A copy of the current state; after the end, the last one published (link `closed`).
  SessionState session_state() const { return cell_.current(); }
  // A reader that waits for the changes after the current one; `changed()` turns false once
  // the session has ended.
  StateCell::Receiver watch_state() const { return cell_.subscribe(); }

 private:
  friend SessionHandle start_session(std::shared_ptr<pipeline::PhoneLink>, SessionConfig, SessionServices,
                                     asio::any_io_executor);
  // Closes the request channel when the last handle goes.
  struct Sender {
    explicit Sender(base::Channel<SessionRequest> c) : requests(std::move(c)) {}
    ~Sender() { requests.close(); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    base::Channel<SessionRequest> requests;
  };
  SessionHandle(std::shared_ptr<Sender> sender, StateCell cell, std::shared_ptr<SessionObserver> observer)
      : sender_(std::move(sender)), cell_(std::move(cell)), observer_(std::move(observer)) {}

  std::shared_ptr<Sender> sender_;
  StateCell cell_;
  std::shared_ptr<SessionObserver> observer_;
};

// Starts one phone's session task on `executor` and returns at once, before the phone is
// connected; the state reads connecting / developer_mode until the task publishes.
SessionHandle start_session(std::shared_ptr<pipeline::PhoneLink> phone, SessionConfig config,
                            SessionServices services, asio::any_io_executor executor);

}  // namespace korvane::core::session
