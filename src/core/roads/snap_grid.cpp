#include "core/roads/snap_grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/roads/geo.hpp"
#include "core/roads/large_arrays.hpp"
#include "core/roads/parallel_chunks.hpp"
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

// Edges per rasterising chunk: below this a graph is rasterised on the calling thread alone.
// Rasterising an edge costs several times what measuring it does, so a town's few thousand edges
// already repay starting a thread.
constexpr std::size_t edges_per_chunk = 4'096;

// The cells of a run of edges, back to back, with where each edge's cells end.
struct ChunkCells {
  std::vector<std::uint32_t> cells;
  std::vector<std::uint32_t> ends;  // one per edge: the end of its cells in `cells`
};

// The largest cosine of a latitude within the pack's bounds: no segment between points inside
// them is longer than metres_per_degree × √(Δlat² + (that cosine × Δlon)²), in degrees.
double widest_cosine(const PackHeader& header) {
  if (header.min_lat <= 0 && header.max_lat >= 0) {
    return 1;
  }
  return std::cos(std::min(std::abs(header.min_lat), std::abs(header.max_lat)) * radians_per_degree);
}

// Appends the cells of rasterise_edge to `cells`, leaving what the list held before. A segment
// is sampled only when it is longer than half a cell; most are far shorter, which a bound on
// their length shows without the spherical formula (a margin of 0.1 % covers its rounding).
void append_edge_cells(const SnapGrid& grid, const RoadGraph& graph, double cosine_bound, std::uint32_t edge,
                       std::vector<std::uint32_t>& cells) {
  const RoadEdge& road = graph.edges[edge];
  const std::size_t own = cells.size();
  const auto add = [&](Coordinate point) {
    const std::uint32_t cell = grid.cell_of(point);
    if (std::find(cells.begin() + static_cast<std::ptrdiff_t>(own), cells.end(), cell) == cells.end()) {
      cells.push_back(cell);
    }
  };
  const double step_m = grid.cell_size_m * 0.5;
  const double surely_unsampled_m = step_m * 0.999;
  Coordinate previous = graph.point_coordinate(road.first_point);
  add(previous);
  for (std::uint32_t i = 1; i < road.point_count; ++i) {
    const Coordinate point = graph.point_coordinate(road.first_point + i);
    const double north = point.latitude - previous.latitude;
    const double east = (point.longitude - previous.longitude) * cosine_bound;
    if (metres_per_degree * std::sqrt(north * north + east * east) > surely_unsampled_m) {
      const GreatCircle segment(previous, point);
      const double samples = std::ceil(segment.length_m() / step_m);
      const std::uint32_t n = std::isnan(samples) ? 0 : static_cast<std::uint32_t>(std::clamp(samples, 0.0, max_u32));
      if (n >= 2) {
        const GreatCircle::Walk walk = segment.walk();
        for (std::uint32_t k = 1; k < n; ++k) {
          add(walk.at(static_cast<double>(k) / n));
        }
      }
    }
    add(point);
    previous = point;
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
  cells.clear();
  append_edge_cells(grid, graph, widest_cosine(graph.header), edge, cells);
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
  const std::size_t edge_count = graph.edges.size();

  // Rasterising is most of the work, and each edge's cells depend on that edge alone: runs of
  // edges are rasterised side by side.
  const double cosine_bound = widest_cosine(graph.header);
  const std::size_t chunks = chunk_count_for(edge_count, edges_per_chunk);
  std::vector<ChunkCells> rasterised(chunks);
  for_each_chunk(edge_count, chunks, [&](std::size_t chunk, ChunkRange range) {
    ChunkCells& out = rasterised[chunk];
    reserve_for_filling(out.cells, (range.end - range.begin) * 3);
    reserve_for_filling(out.ends, range.end - range.begin);
    for (std::size_t edge = range.begin; edge < range.end; ++edge) {
      append_edge_cells(grid, graph, cosine_bound, static_cast<std::uint32_t>(edge), out.cells);
      out.ends.push_back(static_cast<std::uint32_t>(out.cells.size()));
    }
  });

  // A counting sort by cell over the whole grid, then the filled cells kept in order. Edges are
  // written in ascending order, so each cell's list is ascending.
  std::vector<std::uint32_t> next;
  reserve_for_filling(next, std::size_t{grid.columns} * grid.rows);
  next.resize(std::size_t{grid.columns} * grid.rows);
  std::size_t touches = 0;
  for (const ChunkCells& chunk : rasterised) {
    for (std::uint32_t cell : chunk.cells) {
      ++next[cell];
    }
    touches += chunk.cells.size();
  }
  std::size_t filled = 0;
  for (std::uint32_t count : next) {
    filled += count != 0;
  }
  reserve_for_filling(grid.cells, filled);
  reserve_for_filling(grid.offsets, filled + 1);
  std::uint32_t running = 0;
  for (std::size_t cell = 0; cell < next.size(); ++cell) {
    if (next[cell] != 0) {
      grid.cells.push_back(static_cast<std::uint32_t>(cell));
      grid.offsets.push_back(running);
      running += std::exchange(next[cell], running);
    }
  }
  grid.offsets.push_back(running);
  reserve_for_filling(grid.entries, touches);
  grid.entries.resize(touches);
  std::uint32_t edge = 0;
  for (const ChunkCells& chunk : rasterised) {
    std::uint32_t at = 0;
    for (std::uint32_t end : chunk.ends) {
      for (; at < end; ++at) {
        grid.entries[next[chunk.cells[at]]++] = edge;
      }
      ++edge;
    }
  }
  return grid;
}

}  // namespace korvane::core::roads
