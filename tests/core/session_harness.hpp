#pragma once

#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/session/handle.hpp"
#include "session_fakes.hpp"
#include "support/async_test.hpp"

namespace korvane::core::testing {

using namespace std::chrono_literals;

// One session against a scripted phone on a virtual clock, run on a private io_context.
struct SessionHarness {
  asio::io_context io;
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  std::shared_ptr<PhoneScript> script = std::make_shared<PhoneScript>();
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  session::SessionConfig config;
  std::optional<session::SessionHandle> handle;

  SessionHarness() {
    script->clock = clock;
    config.failure_hook = observer;
  }

  void start() {
    session::SessionServices services(fake_followers());
    services.clock = clock;
    handle = session::start_session(std::make_shared<FakePhone>(script), config, std::move(services),
                                    io.get_executor());
    observer->read_link = [this] { return link(); };
  }

  using Reply = std::shared_ptr<std::optional<session::RequestResult>>;

  // Sends a request from a task of its own; the reply lands in the returned slot.
  Reply send(session::RequestPayload payload, std::optional<session::SessionHandle> via = std::nullopt) {
    auto reply = std::make_shared<std::optional<session::RequestResult>>();
    auto sender = via ? *via : *handle;
    asio::co_spawn(
        io,
        [sender, reply, payload = std::move(payload)]() mutable -> asio::awaitable<void> {
          *reply = co_await sender.send_request(std::move(payload));
        },
        asio::detached);
    return reply;
  }

  void settle() { korvane::testing::run_until_idle(io); }

  // Moves the clock in steps so that every timer due on the way fires in order.
  void advance(base::Duration total, base::Duration step = 100ms) {
    settle();
    for (base::Duration done{}; done < total; done += step) {
      clock->advance(std::min(step, total - done));
      settle();
    }
  }

  session::SessionState state() const { return handle->session_state(); }
  session::LinkState link() const { return state().link; }

  template <typename L>
  bool link_is() const {
    return std::holds_alternative<L>(link());
  }

  // Ends the session and lets everything wind down before the io_context goes.
  ~SessionHarness() {
    if (!handle) return;
    auto done = send(session::request::Shutdown{});
    observer->read_link = nullptr;
    handle.reset();
    for (int i = 0; i < 120 && !*done; ++i) advance(1s, 1s);
    settle();
  }
};

inline session::RequestPayload set_location(double latitude, double longitude) {
  return session::request::SetLocation{{latitude, longitude}};
}

}  // namespace korvane::core::testing
