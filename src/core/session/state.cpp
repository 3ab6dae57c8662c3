/*
 * Renders a session's published state as compact JSON by appending it to a string the caller
 * passes in. It also measures a route along the earth's surface. The public writers call the
 * helpers in a fixed order: the envelope wraps the state, and the state writes link, live and
 * suspended. Each variant becomes an object whose first member names its alternative. No writer
 * clears the output string, so each one appends after whatever the string already holds.
 */
#include "core/session/state.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "base/json/write.hpp"
#include "base/overloaded.hpp"

namespace korvane::core::session {

namespace {

using base::json::append_number;
using base::json::append_string;

void append_key(std::string& out, std::string_view key) {
  append_string(out, key);
  out += ':';
}

void append_coordinate(std::string& out, const Coordinate& c) {
  out += "{\"latitude\":";
  append_number(out, c.latitude);
  out += ",\"longitude\":";
  append_number(out, c.longitude);
  out += '}';
}

// All four members are always written; none is left out.
void append_reason(std::string& out, const ErrorReason& reason) {
  out += "{\"kind\":";
  append_string(out, reason.kind);
  out += ",\"message\":";
  append_string(out, reason.message);
  out += ",\"hint\":";
  append_string(out, reason.hint);
  out += reason.transient ? ",\"transient\":true}" : ",\"transient\":false}";
}

// Each alternative becomes an object whose "link" member names it; only connecting, retrying,
// fault and blocked carry more members.
void append_link(std::string& out, const LinkState& state) {
  std::visit(base::Overloaded{
                 [&](const link::Connecting& c) {
                   out += "{\"link\":\"connecting\",\"stage\":";
                   append_string(out, stage_name(c.stage));
                   out += '}';
                 },
                 [&](const link::Ready&) { out += "{\"link\":\"ready\"}"; },
                 [&](const link::Retrying& r) {
                   // The doubled braces are fmt escapes for literal braces. Attempt 2 of 5 gives
                   // "attempt":2,"of":5, and the reason object and the closing brace follow.
                   out += fmt::format("{{\"link\":\"retrying\",\"attempt\":{},\"of\":{},\"reason\":", r.attempt, r.of);
                   append_reason(out, r.reason);
                   out += '}';
                 },
                 [&](const link::Fault& f) {
                   out += "{\"link\":\"fault\",\"reason\":";
                   append_reason(out, f.reason);
                   out += '}';
                 },
                 [&](const link::Blocked& b) {
                   out += "{\"link\":\"blocked\",\"reason\":";
                   append_reason(out, b.reason);
                   out += '}';
                 },
                 [&](const link::Closed&) { out += "{\"link\":\"closed\"}"; },
             },
             state);
}

// The seven route members, without the surrounding braces.
void append_route_members(std::string& out, const RouteStatus& route) {
  // A live route and a suspended route share this shape. The fix is nested as its own object, and
  // the other six members sit beside it.
  out += "\"fix\":{\"coordinate\":";
  append_coordinate(out, route.fix.coordinate);
  out += ",\"speed_mps\":";
  append_number(out, route.fix.speed_mps);
  out += ",\"bearing_deg\":";
  append_number(out, route.fix.bearing_deg);
  out += ",\"progress\":";
  append_number(out, route.fix.progress);
  out += ",\"distance_travelled_m\":";
  append_number(out, route.fix.distance_travelled_m);
  out += "},\"elapsed_secs\":";
  append_number(out, route.elapsed_secs);
  out += ",\"mode\":";
  append_string(out, travel_mode_name(route.mode));
  out += ",\"completion\":";
  append_string(out, end_behaviour_name(route.completion));
  out += ",\"length_m\":";
  append_number(out, route.length_m);
  out += ",\"remaining_secs\":";
  append_number(out, route.remaining_secs);
  out += route.finished ? ",\"finished\":true" : ",\"finished\":false";
}

// Idle carries nothing and quick carries one coordinate. Route writes the route members inline
// after the source member instead of nesting them.
void append_live(std::string& out, const LiveState& state) {
  std::visit(base::Overloaded{
                 [&](const live::Idle&) { out += "{\"source\":\"idle\"}"; },
                 [&](const live::Quick& q) {
                   out += "{\"source\":\"quick\",\"coordinate\":";
                   append_coordinate(out, q.coordinate);
                   out += '}';
                 },
                 [&](const live::Route& r) {
                   out += "{\"source\":\"route\",";
                   append_route_members(out, r.status);
                   out += '}';
                 },
             },
             state);
}

}  // namespace

// A value outside the listed enumerators falls through the switch and yields an empty view; the
// two name functions below behave the same way.
std::string_view stage_name(ConnectStage stage) {
  switch (stage) {
    case ConnectStage::developer_mode: return "developer_mode";
    case ConnectStage::disk_image: return "disk_image";
    case ConnectStage::tunnel: return "tunnel";
    case ConnectStage::dvt: return "dvt";
    case ConnectStage::location: return "location";
  }
  return {};
}

std::string_view travel_mode_name(TravelMode mode) {
  switch (mode) {
    case TravelMode::walking: return "walking";
    case TravelMode::cycling: return "cycling";
    case TravelMode::driving: return "driving";
  }
  return {};
}

std::string_view end_behaviour_name(EndBehaviour completion) {
  switch (completion) {
    case EndBehaviour::stay_at_end: return "stay_at_end";
    case EndBehaviour::reset_location: return "reset_location";
    case EndBehaviour::ping_pong: return "ping_pong";
    case EndBehaviour::loop: return "loop";
  }
  return {};
}

// Sums the haversine arc of each consecutive pair, so fewer than two points give 0. For two points
// one degree of latitude apart on one meridian: half_dlat ≈ 0.0087266, h ≈ 7.615e-5, asin(sqrt h)
// ≈ 0.0087266, and times 12,742,017.6 that is ≈ 111,195 m.
double route_length_m(std::span<const Coordinate> points) {
  constexpr double earth_diameter_m = 12'742'017.6;
  constexpr double radians_per_degree = 0.017453292519943295;
  double total = 0;
  for (std::size_t i = 1; i < points.size(); ++i) {
    const double lat1 = points[i - 1].latitude * radians_per_degree;
    const double lat2 = points[i].latitude * radians_per_degree;
    const double half_dlat = (lat2 - lat1) / 2;
    // The raw longitude difference is enough even across the antimeridian: from 179 to -179 the
    // half-angle is -179°, and sin² of that equals sin² of 1°.
    const double half_dlon = (points[i].longitude - points[i - 1].longitude) * radians_per_degree / 2;
    const double h = std::sin(half_dlat) * std::sin(half_dlat) +
                     std::cos(lat1) * std::cos(lat2) * std::sin(half_dlon) * std::sin(half_dlon);
    total += std::asin(std::sqrt(std::min(h, 1.0))) * earth_diameter_m;  // rounding may push h past 1
  }
  return total;
}

// A fresh SessionState produces
// {"link":{"link":"connecting","stage":"developer_mode"},"live":{"source":"idle"},"suspended":null}.
// A suspended route is a bare object of route members, without the source member that a live route
// carries.
void session_state_to_json(const SessionState& state, std::string& out) {
  out += '{';
  append_key(out, "link");
  append_link(out, state.link);
  out += ',';
  append_key(out, "live");
  append_live(out, state.live);
  out += ',';
  append_key(out, "suspended");
  if (state.suspended) {
    out += '{';
    append_route_members(out, *state.suspended);
    out += '}';
  } else {
    out += "null";
  }
  out += '}';
}

void session_envelope_to_json(const SessionEnvelope& envelope, std::string& out) {
  // The attached flag and the udid are written even when state is absent; the epoch is written as
  // a decimal integer.
  out += envelope.attached ? "{\"attached\":true,\"udid\":" : "{\"attached\":false,\"udid\":";
  append_string(out, envelope.udid);
  out += fmt::format(",\"epoch\":{},\"state\":", envelope.epoch);
  if (envelope.state) {
    session_state_to_json(*envelope.state, out);
  } else {
    out += "null";
  }
  out += '}';
}

// Starts from an empty string, so the result holds only this envelope.
std::string session_envelope_to_json(const SessionEnvelope& envelope) {
  std::string out;
  session_envelope_to_json(envelope, out);
  return out;
}

}  // namespace korvane::core::session
