#pragma once

#include "app/error.hpp"

namespace korvane::app::map {

// Why the map is poorer than configured, as carried in `degraded` of the map source.
inline AppError map_config_invalid() {
  return {"map_config_invalid", "The map configuration couldn't be read.",
          "Fix map.json or remove the override, then reopen Korvane.", false};
}

inline AppError map_endpoint_invalid() {
  return {"map_endpoint_invalid", "The configured map endpoint couldn't be reached.",
          "Check the endpoint address and your connection, then reopen Korvane.", true};
}

}  // namespace korvane::app::map
