#include "core/session/handle.hpp"

#include <asio/this_coro.hpp>

#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "core/session/session_task.hpp"

namespace korvane::core::session {

asio::awaitable<RequestResult> SessionHandle::set_location(Coordinate coordinate) {
  return send_request(request::SetLocation{coordinate});
}
asio::awaitable<RequestResult> SessionHandle::start_route(RouteInput input) {
  return send_request(request::StartRoute{std::move(input)});
}
asio::awaitable<RequestResult> SessionHandle::deactivate() { return send_request(request::Deactivate{}); }
asio::awaitable<RequestResult> SessionHandle::suspend() { return send_request(request::Suspend{}); }
asio::awaitable<RequestResult> SessionHandle::resume() { return send_request(request::Resume{}); }
asio::awaitable<RequestResult> SessionHandle::reset() { return send_request(request::Reset{}); }
asio::awaitable<RequestResult> SessionHandle::reconnect() { return send_request(request::Reconnect{}); }
asio::awaitable<RequestResult> SessionHandle::shutdown() { return send_request(request::Shutdown{}); }

asio::awaitable<RequestResult> SessionHandle::send_request(RequestPayload payload) {
  // Keep this handle's sender alive for the call, whatever happens to the handle meanwhile.
  const auto sender = sender_;
  const auto observer = observer_;
  auto reply_channel = base::OneShot<RequestResult>::make();
  auto reply = std::move(reply_channel.first);
  auto answer = std::move(reply_channel.second);
  // Built as a named value: GCC 12 copies a temporary built inside a co_await expression
  // bitwise and destroys it twice.
  SessionRequest request{std::move(payload), std::move(reply)};
  const bool delivered = co_await sender->requests.send(std::move(request));
  if (delivered) {
    auto result = co_await answer.receive();
    if (result) co_return std::move(*result);
  }
  // The task has ended: the request was refused, or dropped unanswered. A caller cancelled by
  // the application (a watcher restarted, the application closing) has no failure to report.
  const DeviceError closed{device::SessionClosed{}};
  const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (observer && !cancelled) {
    observer->link_failed(LinkFailure{.phase = FailurePhase::closed, .record = {}, .error = closed, .kind = std::nullopt});
  }
  co_return std::unexpected(closed);
}

SessionHandle start_session(std::shared_ptr<pipeline::PhoneLink> phone, SessionConfig config,
                            SessionServices services, asio::any_io_executor executor) {
  base::Channel<SessionRequest> requests(request_capacity);
  StateCell cell = new_state_cell();
  auto observer = config.failure_hook;
  auto task = std::make_shared<SessionTask>(std::move(phone), std::move(config), std::move(services), requests,
                                            std::make_shared<StateWriter>(cell));
  // Detached: the task ends by itself on shutdown or when every handle is gone.
  base::spawn(executor, [task] { return task->run(); }, "session");
  return SessionHandle(std::make_shared<SessionHandle::Sender>(std::move(requests)), std::move(cell), std::move(observer));
}

}  // namespace korvane::core::session
