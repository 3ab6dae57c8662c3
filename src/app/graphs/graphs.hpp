#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/graphs/catalogue.hpp"
#include "app/graphs/installed_packs.hpp"
#include "base/async/async_mutex.hpp"
#include "base/clock.hpp"
#include "base/http/client.hpp"
#include "core/roads/road_graph.hpp"

namespace korvane::app::graphs {

using SharedGraph = std::shared_ptr<const core::roads::RoadGraph>;

// The time and size limits of the catalogue and pack requests.
struct DownloadLimits {
  std::chrono::milliseconds catalogue_timeout{15'000};  // the whole exchange
  std::uint64_t catalogue_max_bytes = 4'194'304;         // 4 MiB
  std::chrono::milliseconds pack_timeout{300'000};       // the whole transfer, body included
  std::uint64_t pack_max_bytes = 268'435'456;            // 256 MiB
};

// How long answers and failures are remembered.
inline constexpr std::chrono::seconds catalogue_max_age{3'600};
// A catalogue that answered 429 or could not be fetched or read: the previous entries keep
// serving, and the next request waits this long.
inline constexpr std::chrono::seconds catalogue_retry_after{61};
inline constexpr std::chrono::seconds download_cool_down{300};
// Graphs kept between commands.
inline constexpr std::size_t cached_graph_count = 3;

// The remembered catalogue answer.
struct CatalogueCache {
  std::vector<Published> entries;  // allowed entries, in catalogue order
  std::optional<std::string> etag;
  base::MonoTime fetched_at;
  base::Duration max_age;
};

// The routing state created once at start-up and shared by the route commands: the listing of
// installed packs, the three most recently used road graphs, the catalogue answer, the slugs whose download failed lately, and
// the lock that lets one pack download run at a time. Every part has its own lock, held only
// for a short read or change and never across a wait, except the download lock.
class Graphs {
 public:
  explicit Graphs(std::shared_ptr<base::Clock> clock = base::system_clock(), DownloadLimits limits = {});

  // The cached graph of a path (moved to the front), or null.
  SharedGraph cached_graph(const std::filesystem::path& path);
  // Caches a graph in front, replacing one of the same path and dropping the oldest past three.
  void cache_graph(const std::filesystem::path& path, SharedGraph graph);
  // The cached paths, most recently used first.
  std::vector<std::filesystem::path> cached_paths() const;

  // The installed packs, listed again only when the packs folder changed.
  InstalledPacksListing& installed_packs() { return installed_packs_; }

  // Whether a download of the slug failed less than `download_cool_down` ago; an older record is
  // removed.
  bool recently_failed(const std::string& slug);
  void record_failed_download(const std::string& slug);

  std::optional<CatalogueCache> catalogue() const;
  void store_catalogue(CatalogueCache record);

  // The client of the catalogue and pack requests, built on first use.
  const base::http::Client& client();
  base::AsyncMutex& download_lock() { return download_lock_; }
  base::Clock& clock() { return *clock_; }
  const DownloadLimits& limits() const { return limits_; }

 private:
  struct CacheEntry {
    std::filesystem::path path;
    SharedGraph graph;
  };

  std::shared_ptr<base::Clock> clock_;
  DownloadLimits limits_;
  InstalledPacksListing installed_packs_;
  mutable std::mutex cache_mutex_;
  std::vector<CacheEntry> cache_;
  std::once_flag client_once_;
  std::optional<base::http::Client> client_;
  mutable std::mutex catalogue_mutex_;
  std::optional<CatalogueCache> catalogue_;
  std::mutex failed_mutex_;
  std::map<std::string, base::MonoTime> failed_downloads_;
  base::AsyncMutex download_lock_;
};

}  // namespace korvane::app::graphs
