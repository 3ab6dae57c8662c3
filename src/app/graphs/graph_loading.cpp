/*
 * Turns road pack files into shared, read-only road graphs for the route commands. Opening runs on
 * the blocking pool through try_open_road_graph, which turns any thrown exception into error text
 * so the coroutine receives a value instead. load_road_graph logs a pack the reader rejects and
 * returns null for it; a graph that opens goes into the Graphs cache. covering_graphs checks that
 * cache before opening anything, and loaded_graphs lists the installed packs and then hands them
 * to covering_graphs.
 */
#include "app/graphs/graph_loading.hpp"

#include "app/graphs/installed_packs.hpp"
#include "app/graphs/road_pack_errors.hpp"
#include "app/services/neighbours.hpp"
#include "base/async/blocking.hpp"
#include "base/log/log.hpp"
#include "core/roads/pack_reader.hpp"

namespace korvane::app::graphs {

// Packs tried per call.
inline constexpr std::size_t max_graphs_per_call = 3;

OpenedGraph open_road_graph(const std::filesystem::path& path) {
  return core::roads::read_road_pack(path, core::roads::SnapGridBuild::alongside);
}

// The result has two levels of failure: the outer error is the text of an exception thrown while
// opening, and the inner OpenedGraph error is the reader's RoadPackError for a pack it refused.
std::expected<OpenedGraph, std::string> try_open_road_graph(const std::filesystem::path& path) noexcept {
  try {
    return open_road_graph(path);
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  } catch (...) {
    // Exceptions not derived from std::exception still become an error value, so nothing escapes
    // this noexcept function.
    return std::unexpected(std::string("unknown failure"));
  }
}

asio::awaitable<SharedGraph> load_road_graph(Graphs& graphs, Application& app, std::filesystem::path path) {
  // The work captures by reference only: g++ 12 destroys a coroutine's by-value lambda argument
  // twice, which a capture with a destructor does not survive.
  auto finished = co_await base::run_blocking(app.runtime().blocking_pool(), [&path] { return try_open_road_graph(path); });
  if (!finished) co_return nullptr;  // the work did not finish
  auto& opened = *finished;
  // The work finished, but the reader refused the pack: the RoadPackError is logged with the path,
  // and the caller sees only null.
  if (!opened) {
    log_unreadable_pack(path, opened.error());
    co_return nullptr;
  }
  // The graph is moved into a shared const object, so the cache and every caller hold the same
  // graph.
  auto graph = std::make_shared<const core::roads::RoadGraph>(std::move(*opened));
  KLOG(info, log_target, "road graph loaded", {"pack", graph->header.name}, {"edges", graph->edges.size()});
  // Only graphs that opened are cached, so a failed path is opened again on the next call.
  graphs.cache_graph(path, graph);
  co_return graph;
}

asio::awaitable<std::vector<InstalledPack>> listed_packs(Graphs& graphs, Application& app) {
  const auto folder = app.services().packs_dir(app);
  // The folder is captured by reference; this is sound because the frame stays suspended until the
  // blocking work returns.
  co_return co_await base::run_blocking(app.runtime().blocking_pool(),
                                        [&graphs, &folder] { return graphs.installed_packs().packs(folder); });
}

asio::awaitable<std::vector<SharedGraph>> covering_graphs(Graphs& graphs, Application& app,
                                                          std::span<const InstalledPack> packs,
                                                          std::vector<core::Coordinate> points) {
  // The paths arrive in the order packs_covering ranks them, so the truncation keeps the best
  // ones. For example, five covering packs give the first three.
  auto paths = packs_covering(packs, points);
  if (paths.size() > max_graphs_per_call) paths.resize(max_graphs_per_call);
  std::vector<SharedGraph> result;
  for (const auto& path : paths) {
    SharedGraph graph = graphs.cached_graph(path);
    // The packs are loaded one after another. A pack that does not open is skipped, so the result
    // can hold fewer than three graphs, or none.
    if (!graph) graph = co_await load_road_graph(graphs, app, path);
    if (graph) result.push_back(std::move(graph));
  }
  co_return result;
}

asio::awaitable<std::vector<SharedGraph>> loaded_graphs(Graphs& graphs, Application& app,
                                                        std::vector<core::Coordinate> points) {
  // packs lives in this frame for the whole of covering_graphs, which only sees it as a span.
  const auto packs = co_await listed_packs(graphs, app);
  co_return co_await covering_graphs(graphs, app, packs, std::move(points));
}

}  // namespace korvane::app::graphs
