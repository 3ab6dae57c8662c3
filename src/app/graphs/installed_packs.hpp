#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/coordinate.hpp"
#include "core/roads/road_graph.hpp"

// The road packs installed on this computer and the choice of those that cover some points.
namespace korvane::app::graphs {

// A rectangle in degrees, edges included.
struct Bounds {
  double west = 0;
  double south = 0;
  double east = 0;
  double north = 0;

  bool holds(core::Coordinate point) const {
    return west <= point.longitude && point.longitude <= east && south <= point.latitude && point.latitude <= north;
  }
  // In square degrees.
  double area() const;
};

Bounds bounds_of(const core::roads::PackHeader& header);

// How many of the points lie inside (a NaN never does).
std::size_t points_inside(const Bounds& bounds, std::span<const core::Coordinate> points);

struct InstalledPack {
  std::filesystem::path path;
  core::roads::PackHeader header;
};

// The readable road packs: the one file KORVANE_ROAD_PACK names when it names an existing file,
// else every "*.rgraph" directly in the packs folder (none without a folder). Unreadable packs
// are logged and left out. Sorted by pack name (bytes), then path.
std::vector<InstalledPack> installed_road_packs(const std::optional<std::filesystem::path>& packs_folder);

// The paths of the packs whose bounds hold at least one of the points: most points first, then
// the smaller bounds, then by path.
std::vector<std::filesystem::path> packs_covering(std::span<const InstalledPack> packs,
                                                  std::span<const core::Coordinate> points);

}  // namespace korvane::app::graphs
