#include "app/graphs/installed_packs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include "app/graphs/road_pack_errors.hpp"
#include "app/map/packs_folder.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "core/roads/pack_reader.hpp"

namespace korvane::app::graphs {
namespace {

// The file KORVANE_ROAD_PACK names, when it is an existing file.
std::optional<std::filesystem::path> road_pack_override() {
  const char* value = std::getenv("KORVANE_ROAD_PACK");
  if (!value || !base::is_valid_utf8(value)) return std::nullopt;
  std::error_code error;
  if (std::filesystem::is_regular_file(value, error)) return std::filesystem::path(value);
  KLOG(warn, log_target, "KORVANE_ROAD_PACK is not a file", {"path", value});
  return std::nullopt;
}

std::vector<std::filesystem::path> packs_in_folder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> candidates;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return candidates;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) break;
    if (map::file_extension(entries->path()) == "rgraph") candidates.push_back(entries->path());
  }
  return candidates;
}

}  // namespace

double Bounds::area() const { return std::abs((north - south) * (east - west)); }

Bounds bounds_of(const core::roads::PackHeader& header) {
  return Bounds{header.min_lon, header.min_lat, header.max_lon, header.max_lat};
}

std::size_t points_inside(const Bounds& bounds, std::span<const core::Coordinate> points) {
  return static_cast<std::size_t>(std::ranges::count_if(points, [&](core::Coordinate p) { return bounds.holds(p); }));
}

std::vector<InstalledPack> installed_road_packs(const std::optional<std::filesystem::path>& packs_folder) {
  std::vector<std::filesystem::path> candidates;
  if (auto single = road_pack_override()) {
    candidates.push_back(std::move(*single));
  } else if (packs_folder) {
    candidates = packs_in_folder(*packs_folder);
  }
  std::vector<InstalledPack> packs;
  for (auto& path : candidates) {
    auto header = core::roads::read_pack_info(path);
    if (!header) {
      log_unreadable_pack(path, header.error());
      continue;
    }
    packs.push_back(InstalledPack{std::move(path), std::move(*header)});
  }
  std::ranges::sort(packs, [](const InstalledPack& a, const InstalledPack& b) {
    if (a.header.name != b.header.name) return a.header.name < b.header.name;
    return a.path < b.path;
  });
  return packs;
}

std::vector<std::filesystem::path> packs_covering(std::span<const InstalledPack> packs,
                                                  std::span<const core::Coordinate> points) {
  struct Candidate {
    const InstalledPack* pack;
    std::size_t count;
    double area;
  };
  std::vector<Candidate> covering;
  for (const InstalledPack& pack : packs) {
    const Bounds bounds = bounds_of(pack.header);
    if (const std::size_t count = points_inside(bounds, points); count > 0) {
      covering.push_back({&pack, count, bounds.area()});
    }
  }
  std::ranges::stable_sort(covering, [](const Candidate& a, const Candidate& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.area != b.area) return a.area < b.area;
    return a.pack->path < b.pack->path;
  });
  std::vector<std::filesystem::path> paths;
  for (const Candidate& candidate : covering) paths.push_back(candidate.pack->path);
  return paths;
}

}  // namespace korvane::app::graphs
