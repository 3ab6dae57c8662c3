#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/coordinate.hpp"

namespace korvane::core::roads {

class RoadGraph;
struct PackHeader;

// Nominal cell edge of the snapping grid, in metres, and the cap on its cells.
inline constexpr double grid_cell_m = 100.0;
inline constexpr std::uint64_t max_grid_cells = 4'000'000;

// Buckets of edge indices over a regular longitude/latitude grid. Cell number is
// column + columns * row; column 0 lies at the origin longitude, row 0 at the origin latitude.
// Only cells that hold an edge are stored, so memory follows the number of edges rather than the
// area of the bounds (a town plus a few far-off ways has mostly empty bounds); building counts
// into one number per cell, a passing list of at most 4,000,000.
struct SnapGrid {
  double origin_lon = 0;
  double origin_lat = 0;
  double cell_width = 1;   // degrees of longitude
  double cell_height = 1;  // degrees of latitude
  double cell_size_m = 0;  // the smaller of the cell's height and width in metres
  std::uint32_t columns = 1;
  std::uint32_t rows = 1;
  std::vector<std::uint32_t> cells;    // numbers of the cells that hold edges, ascending
  std::vector<std::uint32_t> offsets;  // cells.size() + 1; empty until the grid is built
  std::vector<std::uint32_t> entries;  // edge indices, ascending within a cell

  bool built() const { return !offsets.empty(); }

  // Column and row of a coordinate, clamped into the grid.
  std::uint32_t column_of(double longitude) const;
  std::uint32_t row_of(double latitude) const;
  std::uint32_t cell_of(Coordinate point) const { return column_of(point.longitude) + columns * row_of(point.latitude); }

  // The edges that touch a cell; none for an empty cell.
  std::span<const std::uint32_t> cell_edges(std::uint32_t cell) const;

  // Bytes held by the grid's lists.
  std::size_t memory_bytes() const { return (cells.capacity() + offsets.capacity() + entries.capacity()) * 4; }
};

// The grid's shape for a pack's bounds, with no cells filled.
SnapGrid plan_snap_grid(const PackHeader& header);

// The grid of a graph whose header, points and edges are filled.
SnapGrid build_snap_grid(const RoadGraph& graph);

// The cells an edge touches, each once, in the order in which they are first touched.
std::vector<std::uint32_t> rasterise_edge(const SnapGrid& grid, const RoadGraph& graph, std::uint32_t edge);
// The same into `cells`, which is cleared first: one list serves every edge of a grid's build.
void rasterise_edge(const SnapGrid& grid, const RoadGraph& graph, std::uint32_t edge, std::vector<std::uint32_t>& cells);

}  // namespace korvane::core::roads
