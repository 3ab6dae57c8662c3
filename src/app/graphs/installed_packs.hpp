#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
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

// The listing of installed_road_packs, kept while what it was made from stays as it was: the
// packs folder (a file added, removed or renamed there changes its modification time) or the
// KORVANE_ROAD_PACK file, and every file the listing looked at (same modification time and
// size). Checking that takes a stat call per file instead of opening every pack. A file system
// may keep times coarser than the changes made to it, so a listing that looked at anything
// changed in the last `settle_time` is not kept.
inline constexpr std::chrono::seconds settle_time{2};

class InstalledPacksListing {
 public:
  // The same packs as installed_road_packs. Blocking.
  std::vector<InstalledPack> packs(const std::optional<std::filesystem::path>& packs_folder);
  // Drops the listing, after the app installed or removed a pack.
  void forget();

 private:
  struct FileStamp {
    std::filesystem::path path;
    std::timespec modified{};
    std::int64_t size = -1;  // -1: no such file
    bool operator==(const FileStamp& other) const;
  };
  struct Listing {
    std::optional<std::filesystem::path> packs_folder;
    std::vector<FileStamp> stamps;  // the folder or the KORVANE_ROAD_PACK file, then each file looked at
    std::vector<InstalledPack> packs;
  };
  static FileStamp stamp_of(const std::filesystem::path& path);
  static bool settled(const Listing& listing);
  static bool unchanged(const Listing& listing);

  std::mutex mutex_;
  std::optional<Listing> listing_;
};

// The paths of the packs whose bounds hold at least one of the points: most points first, then
// the smaller bounds, then by path.
std::vector<std::filesystem::path> packs_covering(std::span<const InstalledPack> packs,
                                                  std::span<const core::Coordinate> points);

}  // namespace korvane::app::graphs
