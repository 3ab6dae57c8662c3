#pragma once

#include <cstddef>
#include <memory>
#include <variant>

#include <asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"

namespace korvane::core {

// Asks the session task to end: it clears a live location when its settings say so, drops the
// phone's connection and replies once it has stopped.
struct ShutdownRequest {
  base::OneShot<bool>::Sender reply;
};

// Everything a session task can be asked to do, one message each on its request channel. The
// session task adds its other requests here (set a location, start a route, deactivate,
// suspend, resume, reset, reconnect) ahead of the shutdown request.
using SessionRequest = std::variant<ShutdownRequest>;

// How many requests may wait for a session task before senders wait too.
inline constexpr std::size_t session_request_capacity = 32;

// The way into one phone's session task. Copies are cheap and reach the same session; making,
// holding or dropping copies neither starts nor stops it — only the shutdown request does.
// The session task keeps the receiving side of the request channel; it also publishes its
// state through a watch value that the handle will carry next to the channel.
class SessionHandle {
 public:
  explicit SessionHandle(base::Channel<SessionRequest> requests) : requests_(std::move(requests)) {}

  // Sends the shutdown request and waits for the session to confirm. Returns at once when the
  // session has already ended (its request channel is closed).
  asio::awaitable<void> shutdown() const {
    auto [reply, confirmed] = base::OneShot<bool>::make();
    // Built as a named value: g++ 12 mishandles a move-only temporary inside a co_await
    // expression (the reply sender would be released twice).
    SessionRequest request{ShutdownRequest{std::move(reply)}};
    if (!co_await requests_.send(std::move(request))) co_return;
    co_await confirmed.receive();
  }

 private:
  base::Channel<SessionRequest> requests_;
};

}  // namespace korvane::core
