#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "base/async/oneshot.hpp"
#include "core/device/device_error.hpp"
#include "core/observe/observe.hpp"
#include "core/session/route_source.hpp"
#include "core/session/state.hpp"

namespace korvane::core::session {

using device::DeviceError;
using device::PhonewireError;
using RequestResult = std::expected<void, DeviceError>;
using ReplySender = base::OneShot<RequestResult>::Sender;

// The requests a session serves, one per command; each carries the sender of its one-shot reply.
namespace request {
struct SetLocation { Coordinate coordinate; };
struct StartRoute { RouteInput input; };
struct Deactivate {};
struct Suspend {};
struct Resume {};
struct Reset {};
struct Reconnect {};
struct Shutdown {};
}  // namespace request

using RequestPayload = std::variant<request::SetLocation, request::StartRoute, request::Deactivate, request::Suspend,
                                    request::Resume, request::Reset, request::Reconnect, request::Shutdown>;

struct SessionRequest {
  RequestPayload payload;
  ReplySender reply;

  // "set_location", "start_route", ... : the command name failure reports carry.
  std::string_view name() const;
  template <typename T>
  bool is() const { return std::holds_alternative<T>(payload); }
};

std::string_view request_name(const RequestPayload& payload);

// Why a connection attempt started. Set when its cause happens; never returns to `first`.
enum class ConnectTrigger : std::uint8_t { first, user_reconnect, request_while_down, transient_failure };

enum class FailurePhase : std::uint8_t { connect, drive, command, closed };

// A failure as the diagnostics observer receives it; lives only for the call.
struct LinkFailure {
  FailurePhase phase;
  std::string_view request_name;  // for phase `command`, else empty
  observe::ObserveRecord record;
  const DeviceError& error;
  std::optional<std::string_view> kind;  // "retrying", "fault" or "blocked"
};

// The application's diagnostics hooks into one phone's session. The calls never fail and may
// come from the session task and from any task that uses a handle.
class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  virtual void attempt_started(ConnectTrigger trigger) = 0;
  virtual void attempt_succeeded(const observe::ObserveRecord& record) = 0;
  virtual void attempt_abandoned(const observe::ObserveRecord& record) = 0;
  virtual void link_failed(const LinkFailure& failure) = 0;
};

// The link kind word of a failure report: none for links other than retrying, fault, blocked.
std::optional<std::string_view> link_kind_word(const LinkState& link);

}  // namespace korvane::core::session
