// plan_route end to end, as the page calls it: a 10-waypoint city route on the Neubrandenburg
// pack, cold (fresh routing state, so the packs folder is listed, the pack read and its grid
// built) and warm (the listing and the graph cached). Each figure is the median of 20 single runs.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "app/application.hpp"
#include "app/commands/route_commands.hpp"
#include "app/host/standard_neighbours.hpp"
#include "base/async/runtime.hpp"
#include "routing_sample.hpp"

namespace {

using namespace korvane;

// A packs folder holding only the benchmark's pack, and no catalogue.
struct Setup {
  Setup() {
    folder = std::filesystem::temp_directory_path() / ("korvane-plan-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(bench::default_pack_path(), folder / "city.rgraph",
                               std::filesystem::copy_options::overwrite_existing);
    // As a pack installed a while ago: the listing of a folder changed seconds ago is not kept.
    const auto earlier = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    std::filesystem::last_write_time(folder / "city.rgraph", earlier);
    std::filesystem::last_write_time(folder, earlier);
    ::setenv("KORVANE_PACKS_DIR", folder.c_str(), 1);
    ::setenv("KORVANE_PACK_CATALOGUE", "", 1);
    ::unsetenv("KORVANE_ROAD_PACK");
  }
  ~Setup() { std::filesystem::remove_all(folder); }
  std::filesystem::path folder;
  base::Runtime runtime{2, 2};
  app::StandardNeighbours services;
  app::AppHandle app = std::make_shared<app::Application>(runtime, services, nullptr);
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// Ten waypoints across the city centre.
const std::vector<app::CoordinateDto> waypoints = {
    {53.562029, 13.261358}, {53.5577, 13.2612}, {53.5530, 13.2650}, {53.5560, 13.2720}, {53.5610, 13.2750},
    {53.5650, 13.2680}, {53.5660, 13.2560}, {53.5620, 13.2480}, {53.5570, 13.2500}, {53.5540, 13.2570},
};

app::CommandResult plan(std::shared_ptr<app::graphs::Graphs> graphs) {
  std::promise<app::CommandResult> done;
  setup().runtime.spawn(
      [&]() -> asio::awaitable<void> {
        done.set_value(co_await app::commands::plan_route(setup().app, graphs, waypoints, app::TravelMode::driving));
      },
      "bench plan_route");
  return done.get_future().get();
}

void BM_PlanRouteCold(benchmark::State& state) {
  for (auto _ : state) {
    auto result = plan(std::make_shared<app::graphs::Graphs>());
    if (!result || result->find("\"direct\"") != std::string::npos) state.SkipWithError("a leg was not routed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_PlanRouteCold)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);

void BM_PlanRouteWarm(benchmark::State& state) {
  auto graphs = std::make_shared<app::graphs::Graphs>();
  plan(graphs);
  for (auto _ : state) {
    auto result = plan(graphs);
    if (!result || result->find("\"direct\"") != std::string::npos) state.SkipWithError("a leg was not routed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_PlanRouteWarm)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true);

}  // namespace
