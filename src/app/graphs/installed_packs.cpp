/*
 * Finds road pack files on disk, reads only their headers, and ranks the packs that cover a set of
 * points. When KORVANE_ROAD_PACK names an existing regular file, that one file replaces the folder
 * scan. InstalledPacksListing keeps the last result together with stat stamps of its base (the
 * folder or the override file) and of each candidate file. It reuses that result only while every
 * stamp still matches and nothing it looked at was modified within settle_time. packs_covering
 * orders the covering packs by how many points each holds, then by smaller area, then by path.
 */
#include "app/graphs/installed_packs.hpp"

#include <sys/stat.h>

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
  // An unset variable, or a value that is not valid UTF-8, is ignored without any log.
  const char* value = std::getenv("KORVANE_ROAD_PACK");
  if (!value || !base::is_valid_utf8(value)) return std::nullopt;
  std::error_code error;
  // The error_code overload does not throw: a missing path or a stat failure gives false, and the
  // warning is logged.
  if (std::filesystem::is_regular_file(value, error)) return std::filesystem::path(value);
  KLOG(warn, log_target, "KORVANE_ROAD_PACK is not a file", {"path", value});
  return std::nullopt;
}

std::vector<std::filesystem::path> packs_in_folder(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> candidates;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  // A folder that is missing or cannot be read gives an empty list, with nothing logged.
  if (error) return candidates;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    // An error while iterating ends the scan, but the paths already found are kept.
    if (error) break;
    // Only direct entries are scanned, not subfolders, and only those map::file_extension reports
    // as "rgraph".
    if (map::file_extension(entries->path()) == "rgraph") candidates.push_back(entries->path());
  }
  return candidates;
}

// The headers of the readable candidates, sorted by pack name (bytes), then path; unreadable
// ones are logged and left out.
std::vector<InstalledPack> read_packs(std::vector<std::filesystem::path> candidates) {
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
    // Comparing the paths when names are equal makes the order deterministic for two files that
    // carry the same pack name.
    if (a.header.name != b.header.name) return a.header.name < b.header.name;
    return a.path < b.path;
  });
  return packs;
}

}  // namespace

// Taking the absolute value keeps the area positive even if the corners are swapped. For example,
// a box 2° tall and 3° wide has an area of 6.
double Bounds::area() const { return std::abs((north - south) * (east - west)); }

Bounds bounds_of(const core::roads::PackHeader& header) {
  // The header's minimum and maximum fields are given in the member order of Bounds: west, south,
  // east, north.
  return Bounds{header.min_lon, header.min_lat, header.max_lon, header.max_lat};
}

std::size_t points_inside(const Bounds& bounds, std::span<const core::Coordinate> points) {
  return static_cast<std::size_t>(std::ranges::count_if(points, [&](core::Coordinate p) { return bounds.holds(p); }));
}

std::vector<InstalledPack> installed_road_packs(const std::optional<std::filesystem::path>& packs_folder) {
  // The override takes precedence even when a packs folder is given.
  if (auto single = road_pack_override()) return read_packs({std::move(*single)});
  if (packs_folder) return read_packs(packs_in_folder(*packs_folder));
  return {};
}

InstalledPacksListing::FileStamp InstalledPacksListing::stamp_of(const std::filesystem::path& path) {
  struct stat info{};
  // A failed stat gives a stamp with a zero time and size -1. A path missing both times therefore
  // compares equal, while a file that appears later does not.
  if (::stat(path.c_str(), &info) != 0) return FileStamp{path};
  return FileStamp{path, info.st_mtim, static_cast<std::int64_t>(info.st_size)};
}

bool InstalledPacksListing::FileStamp::operator==(const FileStamp& other) const {
  return path == other.path && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         size == other.size;
}

bool InstalledPacksListing::unchanged(const Listing& listing) {
  // Each recorded path is stat'ed again. New files in the folder only show up through the folder's
  // own stamp, which is the first one.
  return std::ranges::all_of(listing.stamps, [](const FileStamp& stamp) { return stamp_of(stamp.path) == stamp; });
}

bool InstalledPacksListing::settled(const Listing& listing) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Only whole seconds are compared. Example: at 1000.7 s with a settle time of 2 s, the cut-off
  // is 998. A file modified at 997.9 counts as settled; one modified at 998.1 does not.
  const auto settled_before = now.tv_sec - settle_time.count();
  return std::ranges::all_of(listing.stamps, [&](const FileStamp& stamp) { return stamp.modified.tv_sec < settled_before; });
}

std::vector<InstalledPack> InstalledPacksListing::packs(const std::optional<std::filesystem::path>& packs_folder) {
  // The lock is held across the folder scan and the header reads, so concurrent callers take turns
  // instead of scanning in parallel.
  const std::lock_guard lock(mutex_);
  // What the listing rests on: the KORVANE_ROAD_PACK file, else the folder.
  const auto single = road_pack_override();
  const auto base = single ? single : packs_folder;
  // With neither an override nor a folder, the old listing is dropped so it cannot be reused
  // later.
  if (!base) {
    listing_.reset();
    return {};
  }
  // Reuse needs the same folder argument and the same base, because the override may have been set
  // or cleared since. It also needs every stamp to be unchanged. front() is safe because every
  // stored listing starts with the stamp of its base.
  if (listing_ && listing_->packs_folder == packs_folder && listing_->stamps.front().path == *base &&
      unchanged(*listing_)) {
    return listing_->packs;
  }
  // Stamps first: a change made while the packs are read shows at the next call.
  Listing fresh{packs_folder, {stamp_of(*base)}, {}};
  // With the override set, the file's stamp is already the base stamp, so no per-file stamps are
  // added.
  std::vector<std::filesystem::path> candidates = single ? std::vector{*single} : packs_in_folder(*packs_folder);
  if (!single) {
    for (const auto& path : candidates) fresh.stamps.push_back(stamp_of(path));
  }
  fresh.packs = read_packs(std::move(candidates));
  // A listing that is not settled is returned but not kept, so the next call scans again.
  if (settled(fresh)) {
    listing_ = fresh;
  } else {
    listing_.reset();
  }
  // listing_ received a copy above, so the local packs can be moved out.
  return std::move(fresh.packs);
}

void InstalledPacksListing::forget() {
  const std::lock_guard lock(mutex_);
  listing_.reset();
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
    // Packs holding none of the points are not candidates at all.
    if (const std::size_t count = points_inside(bounds, points); count > 0) {
      covering.push_back({&pack, count, bounds.area()});
    }
  }
  // Example: A holds 2 points with area 50, B holds 2 points with area 10, and C holds 1 point
  // with area 1. The order is B, A, C.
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
