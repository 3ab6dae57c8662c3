#include "app/sessions/request_path.hpp"

#include <memory>
#include <variant>
#include <vector>

#include "app/device_errors.hpp"
#include "app/services/neighbours.hpp"

namespace korvane::app {
namespace {

using core::session::RequestResult;
using core::session::SessionHandle;
namespace link = core::session::link;

core::device::DeviceError closed_error() { return core::device::DeviceError{core::device::SessionClosed{}}; }

bool still_connecting(const core::session::SessionState& state) {
  return std::holds_alternative<link::Connecting>(state.link) || std::holds_alternative<link::Retrying>(state.link);
}

// A running request and the slot its answer lands in; an empty slot after the task ended means
// it ended without an answer.
struct Sent {
  std::shared_ptr<std::optional<RequestResult>> answer;
  base::TaskHandle task;
};

Sent send(Application& app, const PerSessionRequest& request, SessionHandle handle) {
  auto answer = std::make_shared<std::optional<RequestResult>>();
  auto task = app.runtime().spawn(
      [request, handle = std::move(handle), answer]() -> asio::awaitable<void> {
        answer->emplace(co_await request(handle));
      },
      "session request");
  return Sent{std::move(answer), std::move(task)};
}

}  // namespace

AppError session_closed(Application& app, std::optional<std::string> udid) {
  const core::device::DeviceError closed = closed_error();
  app.services().report_device_failure(
      app, DeviceFailureReport{closed, std::move(udid), phase::closed, std::nullopt, std::nullopt, {}});
  return app::error_reason(closed);
}

asio::awaitable<std::expected<void, AppError>> send_to_sessions(AppHandle app, const AppState& state,
                                                                PerSessionRequest request) {
  const auto sessions = state.sessions();
  if (sessions.empty()) co_return std::unexpected(session_closed(*app, std::nullopt));

  std::vector<SessionHandle> connecting;
  std::vector<SessionHandle> settled;
  for (const auto& session : sessions) {
    (still_connecting(session.handle.session_state()) ? connecting : settled).push_back(session.handle);
  }
  if (!settled.empty()) {
    // Their answers, errors included, are dropped.
    for (auto& handle : connecting) send(*app, request, std::move(handle));
  }
  const auto& awaited = settled.empty() ? connecting : settled;

  std::vector<Sent> sent;
  sent.reserve(awaited.size());
  for (const auto& handle : awaited) sent.push_back(send(*app, request, handle));

  std::optional<AppError> first_failure;
  for (const auto& one : sent) {
    co_await one.task.join();
    std::optional<AppError> failure;
    if (!*one.answer) {
      // Without an answer the request task was cancelled, which only the application does (on
      // its way out), or it panicked: only the panic is a failure to report.
      failure = one.task.panicked() ? session_closed(*app, std::nullopt) : app::error_reason(closed_error());
    } else if (!**one.answer) {
      failure = app::error_reason((*one.answer)->error());
    }
    if (failure && !first_failure) first_failure = std::move(failure);
  }
  if (first_failure) co_return std::unexpected(std::move(*first_failure));
  co_return std::expected<void, AppError>{};
}

}  // namespace korvane::app
