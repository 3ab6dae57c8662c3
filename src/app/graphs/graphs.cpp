/*
 * Implements the small shared stores of the routing state, each behind its own std::mutex. The
 * graph cache is a vector kept most recently used first: a hit is rotated to the front, and an
 * insert goes in front, after which the tail is trimmed to cached_graph_count. Failed downloads
 * are stamped with the injected clock and expire lazily when they are looked up. The HTTP client
 * is built on the first call to client(), under std::call_once.
 */
#include "app/graphs/graphs.hpp"

#include <algorithm>

#include "app/http_identity.hpp"

namespace korvane::app::graphs {

Graphs::Graphs(std::shared_ptr<base::Clock> clock, DownloadLimits limits)
    : clock_(std::move(clock)), limits_(limits) {}

SharedGraph Graphs::cached_graph(const std::filesystem::path& path) {
  std::lock_guard lock(cache_mutex_);
  const auto found = std::ranges::find(cache_, path, &CacheEntry::path);
  if (found == cache_.end()) return nullptr;
  // The hit is moved to the front and the entries before it shift back by one. For example, a hit
  // on C in [A, B, C] gives [C, A, B].
  std::rotate(cache_.begin(), found, found + 1);
  return cache_.front().graph;
}

void Graphs::cache_graph(const std::filesystem::path& path, SharedGraph graph) {
  std::lock_guard lock(cache_mutex_);
  // Removing an older entry for the same path first keeps each path in the cache at most once.
  std::erase_if(cache_, [&](const CacheEntry& entry) { return entry.path == path; });
  cache_.insert(cache_.begin(), CacheEntry{path, std::move(graph)});
  // The least recently used entries fall off the end. A caller that still holds one of those
  // graphs keeps it alive through its shared_ptr.
  if (cache_.size() > cached_graph_count) cache_.resize(cached_graph_count);
}

std::vector<std::filesystem::path> Graphs::cached_paths() const {
  std::lock_guard lock(cache_mutex_);
  std::vector<std::filesystem::path> paths;
  for (const CacheEntry& entry : cache_) paths.push_back(entry.path);
  return paths;
}

bool Graphs::recently_failed(const std::string& slug) {
  std::lock_guard lock(failed_mutex_);
  const auto found = failed_downloads_.find(slug);
  if (found == failed_downloads_.end()) return false;
  const auto now = clock_->mono_now();
  // A clock reading earlier than the record counts as recent. Example: a failure recorded at 100 s
  // is still recent at 250 s (150 < 300). At 400 s it is not (300 is not below 300), so the record
  // is erased.
  if (now < found->second || now - found->second < download_cool_down) return true;
  failed_downloads_.erase(found);
  return false;
}

void Graphs::record_failed_download(const std::string& slug) {
  std::lock_guard lock(failed_mutex_);
  // A new failure overwrites the older time, which restarts the cool-down.
  failed_downloads_[slug] = clock_->mono_now();
}

std::optional<CatalogueCache> Graphs::catalogue() const {
  std::lock_guard lock(catalogue_mutex_);
  // The catalogue is returned as a copy, so the caller can use it after the lock is released.
  return catalogue_;
}

void Graphs::store_catalogue(CatalogueCache record) {
  std::lock_guard lock(catalogue_mutex_);
  catalogue_ = std::move(record);
}

const base::http::Client& Graphs::client() {
  std::call_once(client_once_, [this] {
    base::http::ClientBuilder builder;
    client_ = apply_user_agent(builder).build();
  });
  return *client_;
}

}  // namespace korvane::app::graphs
