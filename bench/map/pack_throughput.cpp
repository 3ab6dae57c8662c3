// Serves a list of tile requests through the pack scheme handler, the way the map view asks for
// them, and reports tiles per second and the time per tile.
//
//   bench_map_pack throughput ARCHIVE TILE_LIST THREADS ROUNDS   one JSON line of figures
//   bench_map_pack dump ARCHIVE TILE_LIST                        "z/x/y status hex-body" lines
//
// TILE_LIST holds one "z x y" per line. Every thread serves the whole list ROUNDS times, each
// starting at another place in it; the pack is opened before the clock starts.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/map/pack_scheme.hpp"

namespace {

using namespace korvane::app::map;
using Clock = std::chrono::steady_clock;

struct Tile {
  unsigned z, x, y;
};

std::vector<Tile> read_list(const char* path) {
  std::ifstream in(path);
  std::vector<Tile> tiles;
  Tile t{};
  while (in >> t.z >> t.x >> t.y) tiles.push_back(t);
  return tiles;
}

// The request path a web view sends: the archive path encoded as one component.
std::string request_prefix(const std::string& archive) {
  std::string out = "/";
  for (const unsigned char c : archive) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::vector<std::string> request_paths(const std::string& archive, const std::vector<Tile>& tiles) {
  const std::string prefix = request_prefix(archive);
  std::vector<std::string> paths;
  for (const auto& t : tiles) paths.push_back(fmt::format("{}/{}/{}/{}.mvt", prefix, t.z, t.x, t.y));
  return paths;
}

PackService service_for(const std::string& archive) {
  const auto folder = std::filesystem::absolute(archive).parent_path();
  return PackService(PackPlaces{[folder] { return std::optional(folder); }, [] { return std::optional<std::string>(); }});
}

int dump(const std::string& archive, const std::vector<Tile>& tiles) {
  auto service = service_for(archive);
  const auto paths = request_paths(archive, tiles);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    auto response = serve_pack_request(service, PackRequest{"GET", paths[i], {}});
    const auto body = response.body.drain().value_or("<read error>");
    std::string hex;
    hex.reserve(body.size() * 2);
    for (const unsigned char c : body) hex += fmt::format("{:02x}", c);
    fmt::print("{}/{}/{} {} {}\n", tiles[i].z, tiles[i].x, tiles[i].y, response.status, hex);
  }
  return 0;
}

int throughput(const std::string& archive, const std::vector<Tile>& tiles, unsigned threads, unsigned rounds) {
  auto service = service_for(archive);
  const auto paths = request_paths(archive, tiles);
  (void)serve_pack_request(service, PackRequest{"GET", paths.front(), {}});  // open the pack

  std::vector<std::vector<double>> latencies(threads);
  std::atomic<std::size_t> bytes = 0;
  std::atomic<bool> failed = false;
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      auto& mine = latencies[t];
      mine.reserve(paths.size() * rounds);
      std::size_t served = 0;
      const std::size_t offset = paths.size() * t / threads;
      for (unsigned r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
          const auto begin = Clock::now();
          auto response = serve_pack_request(service, PackRequest{"GET", paths[(i + offset) % paths.size()], {}});
          auto body = response.body.drain();
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
          if (!body || (response.status != 200 && response.status != 204)) failed = true;
          served += body ? body->size() : 0;
        }
      }
      bytes += served;
    });
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::ranges::sort(all);
  const auto percentile = [&](double p) { return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))]; };
  fmt::print(R"({{"reader":"korvane","threads":{},"tiles":{},"seconds":{:.3f},"tiles_per_second":{:.0f},)"
             R"("median_us":{:.2f},"p99_us":{:.2f},"bytes":{},"failed":{}}})"
             "\n",
             threads, all.size(), seconds, all.size() / seconds, percentile(0.5), percentile(0.99), bytes.load(),
             failed.load());
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "dump" && argc == 4) return dump(argv[2], read_list(argv[3]));
  if (mode == "throughput" && argc == 6)
    return throughput(argv[2], read_list(argv[3]), static_cast<unsigned>(std::stoul(argv[4])),
                      static_cast<unsigned>(std::stoul(argv[5])));
  std::fputs("usage: bench_map_pack throughput ARCHIVE TILE_LIST THREADS ROUNDS\n"
             "       bench_map_pack dump ARCHIVE TILE_LIST\n",
             stderr);
  return 2;
}
