#include "core/roads/snap_grid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "core/roads/geo.hpp"
#include "core/roads/road_graph.hpp"

namespace korvane::core::roads {
namespace {

constexpr double max_u32 = std::numeric_limits<std::uint32_t>::max();
constexpr double cell_height_deg = 0.0008993203637245379;  // 100 m of latitude

std::uint32_t cells_across(double extent, double cell) {
  const double count = std::ceil(extent / cell);
  return std::isnan(count) ? 1 : static_cast<std::uint32_t>(std::clamp(count, 1.0, max_u32));
}

std::uint32_t clamped_index(double offset, double cell, std::uint32_t count) {
  const double index = std::floor(offset / cell);
  if (!(index > 0)) {
    return 0;
  }
  return index >= count - 1 ? count - 1 : static_cast<std::uint32_t>(index);
}

// Sorts touches by their cell (the high 32 bits), keeping the order of touches within a cell:
// cell numbers stay below 2^22, so two stable counting passes over 11 bits each do it, in time
// linear in the touches whatever the grid's size.
constexpr int cell_digit_bits = 11;
static_assert(max_grid_cells <= std::uint64_t{1} << (2 * cell_digit_bits));

void sort_by_cell(std::vector<std::uint64_t>& touches) {
  std::vector<std::uint64_t> sorted(touches.size());
  for (const int shift : {32, 32 + cell_digit_bits}) {
    const auto digit = [shift](std::uint64_t touch) {
      return static_cast<std::size_t>(touch >> shift) & ((std::size_t{1} << cell_digit_bits) - 1);
    };
    std::array<std::uint32_t, std::size_t{1} << cell_digit_bits> next{};
    for (std::uint64_t touch : touches) {
      ++next[digit(touch)];
    }
    std::uint32_t running = 0;
    for (std::uint32_t& place : next) {
      running += std::exchange(place, running);
    }
    for (std::uint64_t touch : touches) {
      sorted[next[digit(touch)]++] = touch;
    }
    touches.swap(sorted);
  }
}

}  // namespace

std::uint32_t SnapGrid::column_of(double longitude) const {
  return clamped_index(longitude - origin_lon, cell_width, columns);
}

std::uint32_t SnapGrid::row_of(double latitude) const {
  return clamped_index(latitude - origin_lat, cell_height, rows);
}

SnapGrid plan_snap_grid(const PackHeader& header) {
  double c = std::cos((header.min_lat + header.max_lat) * 0.5 * radians_per_degree);
  if (!(c >= 0.01)) {
    c = 0.01;
  }
  SnapGrid grid;
  grid.origin_lon = header.min_lon;
  grid.origin_lat = header.min_lat;
  grid.cell_width = grid_cell_m / (metres_per_degree * c);
  grid.cell_height = cell_height_deg;
  const auto count = [&] {
    grid.columns = cells_across(header.max_lon - header.min_lon, grid.cell_width);
    grid.rows = cells_across(header.max_lat - header.min_lat, grid.cell_height);
  };
  count();
  while (std::uint64_t{grid.columns} * grid.rows > max_grid_cells) {
    grid.cell_width *= 2;
    grid.cell_height *= 2;
    count();
  }
  const double height_m = grid.cell_height * metres_per_degree;
  const double width_m = c * metres_per_degree * grid.cell_width;
  grid.cell_size_m = width_m < height_m ? width_m : height_m;
  return grid;
}

void rasterise_edge(const SnapGrid& grid, const RoadGraph& graph, std::uint32_t edge, std::vector<std::uint32_t>& cells) {
  const RoadEdge& road = graph.edges[edge];
  cells.clear();
  const auto add = [&](Coordinate point) {
    const std::uint32_t cell = grid.cell_of(point);
    if (std::find(cells.begin(), cells.end(), cell) == cells.end()) {
      cells.push_back(cell);
    }
  };
  const double step_m = grid.cell_size_m * 0.5;
  Coordinate previous = graph.point_coordinate(road.first_point);
  add(previous);
  for (std::uint32_t i = 1; i < road.point_count; ++i) {
    const Coordinate point = graph.point_coordinate(road.first_point + i);
    const double samples = std::ceil(haversine_m(previous, point) / step_m);
    const std::uint32_t n = std::isnan(samples) ? 0 : static_cast<std::uint32_t>(std::clamp(samples, 0.0, max_u32));
    for (std::uint32_t k = 1; n >= 2 && k < n; ++k) {
      add(intermediate_point(previous, point, static_cast<double>(k) / n));
    }
    add(point);
    previous = point;
  }
}

std::vector<std::uint32_t> rasterise_edge(const SnapGrid& grid, const RoadGraph& graph, std::uint32_t edge) {
  std::vector<std::uint32_t> cells;
  rasterise_edge(grid, graph, edge, cells);
  return cells;
}

std::span<const std::uint32_t> SnapGrid::cell_edges(std::uint32_t cell) const {
  const auto found = std::lower_bound(cells.begin(), cells.end(), cell);
  if (found == cells.end() || *found != cell) {
    return {};
  }
  const auto index = static_cast<std::size_t>(found - cells.begin());
  return std::span(entries).subspan(offsets[index], offsets[index + 1] - offsets[index]);
}

SnapGrid build_snap_grid(const RoadGraph& graph) {
  SnapGrid grid = plan_snap_grid(graph.header);
  // Each edge is rasterised once, into touches (cell << 32 | edge) in edge order.
  std::vector<std::uint64_t> touches;
  touches.reserve(graph.edges.size() * 3);
  std::vector<std::uint32_t> cells_of_edge;
  const auto edge_count = static_cast<std::uint32_t>(graph.edges.size());
  for (std::uint32_t edge = 0; edge < edge_count; ++edge) {
    rasterise_edge(grid, graph, edge, cells_of_edge);
    for (std::uint32_t cell : cells_of_edge) {
      touches.push_back(std::uint64_t{cell} << 32 | edge);
    }
  }
  sort_by_cell(touches);
  grid.entries.reserve(touches.size());
  for (std::size_t i = 0; i < touches.size(); ++i) {
    const auto cell = static_cast<std::uint32_t>(touches[i] >> 32);
    if (grid.cells.empty() || grid.cells.back() != cell) {
      grid.cells.push_back(cell);
      grid.offsets.push_back(static_cast<std::uint32_t>(i));
    }
    grid.entries.push_back(static_cast<std::uint32_t>(touches[i]));
  }
  grid.offsets.push_back(static_cast<std::uint32_t>(touches.size()));
  grid.cells.shrink_to_fit();
  grid.offsets.shrink_to_fit();
  return grid;
}

}  // namespace korvane::core::roads
