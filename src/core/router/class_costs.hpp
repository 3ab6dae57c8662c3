#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/roads/road_class.hpp"
#include "core/router/route_search.hpp"

namespace korvane::core::router {

// A mode's price and permission for every class an arc may carry, looked up by that class
// without a branch or a call; classes past the table's named ones cost as `other_road_class`.
struct ClassCosts {
  std::array<double, 256> factor{};
  std::array<bool, 256> allowed{};

  ClassCosts(TravelMode mode, const CostModel& costs) {
    for (std::size_t road_class = 0; road_class < factor.size(); ++road_class) {
      const auto id = static_cast<std::uint8_t>(road_class);
      factor[road_class] = costs.factor[std::min<std::uint8_t>(id, roads::other_road_class)];
      allowed[road_class] = roads::mode_allows_class(mode, id);
    }
  }
};

}  // namespace korvane::core::router
