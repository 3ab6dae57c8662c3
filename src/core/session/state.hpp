#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/device/device_error.hpp"
#include "core/session/route_source.hpp"

namespace korvane::core::session {

using device::ErrorReason;

enum class ConnectStage : std::uint8_t { developer_mode, disk_image, tunnel, dvt, location };

std::string_view stage_name(ConnectStage stage);

// The session's link to its phone, as published.
namespace link {
struct Connecting { ConnectStage stage = ConnectStage::developer_mode; bool operator==(const Connecting&) const = default; };
struct Ready { bool operator==(const Ready&) const = default; };
struct Retrying {
  std::uint32_t attempt = 0;
  std::uint32_t of = 0;
  ErrorReason reason;
  bool operator==(const Retrying&) const = default;
};
struct Fault { ErrorReason reason; bool operator==(const Fault&) const = default; };
struct Blocked { ErrorReason reason; bool operator==(const Blocked&) const = default; };
struct Closed { bool operator==(const Closed&) const = default; };
}  // namespace link

using LinkState = std::variant<link::Connecting, link::Ready, link::Retrying, link::Fault, link::Blocked, link::Closed>;

// What is published about a route, live or parked.
struct RouteStatus {
  RouteFix fix;
  double elapsed_secs = 0;
  TravelMode mode = TravelMode::walking;
  EndBehaviour completion = EndBehaviour::stay_at_end;
  double length_m = 0;
  double remaining_secs = 0;
  bool finished = false;

  bool operator==(const RouteStatus&) const = default;
};

namespace live {
struct Idle { bool operator==(const Idle&) const = default; };
struct Quick { Coordinate coordinate; bool operator==(const Quick&) const = default; };
struct Route { RouteStatus status; bool operator==(const Route&) const = default; };
}  // namespace live

using LiveState = std::variant<live::Idle, live::Quick, live::Route>;

struct SessionState {
  LinkState link = link::Connecting{ConnectStage::developer_mode};
  LiveState live = live::Idle{};
  std::optional<RouteStatus> suspended;

  bool operator==(const SessionState&) const = default;
};

// What the page receives for one phone: the state, or none when the session is detached.
struct SessionEnvelope {
  bool attached = false;
  std::string udid;
  std::uint64_t epoch = 0;
  std::optional<SessionState> state;
};

// The sum of the great-circle distances between consecutive points, in metres.
double route_length_m(std::span<const Coordinate> points);

// Compact JSON with the keys in their published order.
void session_state_to_json(const SessionState& state, std::string& out);
void session_envelope_to_json(const SessionEnvelope& envelope, std::string& out);
std::string session_envelope_to_json(const SessionEnvelope& envelope);

std::string_view travel_mode_name(TravelMode mode);
std::string_view end_behaviour_name(EndBehaviour completion);

}  // namespace korvane::core::session
