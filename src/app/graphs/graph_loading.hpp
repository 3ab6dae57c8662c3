#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/application.hpp"
#include "app/graphs/graphs.hpp"
#include "app/graphs/installed_packs.hpp"
#include "core/coordinate.hpp"
#include "core/roads/pack_error.hpp"

// Opening road packs into graphs on the blocking pool, through the graph cache.
namespace korvane::app::graphs {

using OpenedGraph = std::expected<core::roads::RoadGraph, core::roads::RoadPackError>;

// Reads a pack file and builds its snapping grid: the whole work of opening a pack. Blocking.
OpenedGraph open_road_graph(const std::filesystem::path& path);

// The same, with a failure to finish the work (an exception, such as running out of memory)
// as the error text. Blocking.
std::expected<OpenedGraph, std::string> try_open_road_graph(const std::filesystem::path& path) noexcept;

// The graph of one pack file, opened on the blocking pool and cached; null when the file
// cannot be read (logged) or the work did not finish.
asio::awaitable<SharedGraph> load_road_graph(Graphs& graphs, Application& app, std::filesystem::path path);

// The installed packs, listed on the blocking pool (the listing is kept while the packs folder
// is unchanged).
asio::awaitable<std::vector<InstalledPack>> listed_packs(Graphs& graphs, Application& app);

// The graphs of at most three of the packs whose bounds hold one of the points, most preferred
// first, each from the cache or opened now; a pack that does not open is skipped.
asio::awaitable<std::vector<SharedGraph>> covering_graphs(Graphs& graphs, Application& app,
                                                          std::span<const InstalledPack> packs,
                                                          std::vector<core::Coordinate> points);

// covering_graphs of the packs installed now.
asio::awaitable<std::vector<SharedGraph>> loaded_graphs(Graphs& graphs, Application& app,
                                                        std::vector<core::Coordinate> points);

}  // namespace korvane::app::graphs
