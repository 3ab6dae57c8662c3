#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/coordinate.hpp"
#include "app/dispatch/json_reader.hpp"

// The records the interface sends as arguments to commands whose bodies other subsystems
// build. Their readers live here so that the dispatcher refuses malformed calls before any
// body runs; a subsystem that owns one of these records may move it next to its own code.
namespace korvane::app {

// How a route is travelled; indexes every per-mode table of the router and route follower.
enum class TravelMode { walking, cycling, driving };

// What a route does at its end (the plan's `completion`).
enum class EndBehaviour { stay_at_end, reset_location, ping_pong, loop };

// A planned route sent back with the chosen speed, end behaviour, realism and seed. `points`
// and `mode` are required; an absent `completion` is stay_at_end and an absent `realism` true;
// `speed_mps` and `seed` may be absent or null.
struct RoutePlanDto {
  std::vector<CoordinateDto> points;
  TravelMode mode = TravelMode::walking;
  std::optional<double> speed_mps;
  EndBehaviour completion = EndBehaviour::stay_at_end;
  bool realism = true;
  std::optional<std::uint64_t> seed;
};

// A phone as the page describes it in support details and feedback. Unknown keys are ignored.
struct DeviceDto {
  std::string udid;
  std::string name;
  std::string model;
  std::string ios;
  bool supported = false;
};

// A map view's bounds: four numbers west, south, east, north.
struct BoundsDto {
  double west = 0;
  double south = 0;
  double east = 0;
  double north = 0;
};

json_reader::Result read(const nlohmann::json& value, TravelMode& out);
json_reader::Result read(const nlohmann::json& value, EndBehaviour& out);
json_reader::Result read(const nlohmann::json& value, RoutePlanDto& out);
json_reader::Result read(const nlohmann::json& value, DeviceDto& out);
json_reader::Result read(const nlohmann::json& value, BoundsDto& out);

}  // namespace korvane::app
