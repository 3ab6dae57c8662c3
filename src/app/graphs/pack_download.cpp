/*
 * Fetches the pack catalogue, then downloads, verifies and installs a road pack when no installed
 * pack covers a route's points. fetch_catalogue serves the cached answer while it is fresh.
 * Otherwise it revalidates with If-None-Match, and on a 429 or a failure it keeps serving the old
 * entries for a short retry window. ensure_road_pack picks a catalogue entry and takes the
 * download lock. It then checks the installed packs and the failure record again before calling
 * download_road_pack, and emits downloading, ready or failed events around the download.
 * download_road_pack streams the pack into a ".part" file, verifies it by opening it fully as a
 * graph, renames it into place, drops the installed-pack listing and caches the graph.
 */
#include "app/graphs/pack_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/graphs/graph_loading.hpp"
#include "app/graphs/installed_packs.hpp"
#include "app/graphs/road_pack_errors.hpp"
#include "app/services/neighbours.hpp"
#include "base/async/blocking.hpp"
#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "core/roads/pack_reader.hpp"

namespace korvane::app::graphs {
namespace {

using base::http::Error;
using core::roads::RoadPackError;

constexpr std::string_view folder_hint = "Check that the packs folder is readable, then try again.";

AppError no_packs_folder() { return AppError{"pack_unreadable", "The packs folder couldn't be located.", folder_hint, false}; }

AppError not_verified() {
  return AppError{"pack_unreadable", "The downloaded road pack couldn't be verified.", folder_hint, false};
}

AppError rate_limited(const Published& entry) {
  return AppError{"pack_rate_limited", "Road data for " + entry.name + " couldn't be downloaded yet.",
                  "The map server is receiving too many requests from this network. Try the route again in a few "
                  "minutes.",
                  true};
}

AppError download_failed(const Published& entry) {
  return AppError{"pack_download_failed", "Road data for " + entry.name + " couldn't be downloaded.",
                  "Check your connection, then try the route again.", true};
}

AppError too_large() {
  // An oversized download is reported through the same error path as a corrupt pack, with the
  // download_too_large detail.
  return road_pack_app_error(RoadPackError::corrupt(core::roads::corrupt_detail::download_too_large));
}

bool is_fresh(const CatalogueCache& record, base::MonoTime now) {
  // A clock reading earlier than fetched_at counts as age zero. Example: fetched at 100 s with a
  // max_age of 3600 s, the answer is fresh at 3699 s and stale at 3700 s.
  const base::Duration age = now < record.fetched_at ? base::Duration::zero() : now - record.fetched_at;
  return age < record.max_age;
}

// An ETag made only of visible ASCII and tabs, else none.
std::optional<std::string> usable_etag(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (char c : *value) {
    // This catches bytes above 127 whether char is signed (they are negative, so below 32) or
    // unsigned (above 126). A refused ETag only means the next request carries no If-None-Match.
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  return std::string(*value);
}

std::string error_text(const Error& error) { return error.message; }

// What one catalogue request gave.
struct CatalogueOutcome {
  // The default kind is failed, so a bare `return {}` below reports a failure.
  enum class Kind { answer, not_modified, rate_limited, failed } kind = Kind::failed;
  std::vector<Published> entries;
  std::optional<std::string> etag;
};

CatalogueOutcome ask_catalogue(const base::http::Client& client, const std::string& url,
                               const std::optional<std::string>& etag, const DownloadLimits& limits) {
  base::http::Request request{"GET", url, {}, {}};
  // With the stored ETag sent, a 304 answer means the stale entries are still current.
  if (etag) request.headers.emplace_back("If-None-Match", *etag);
  request.timeout = limits.catalogue_timeout;
  request.max_body_bytes = limits.catalogue_max_bytes;
  request.redirects = base::http::Redirects::same_origin;
  const auto response = client.send(request);
  if (!response) {
    if (response.error().kind == Error::Kind::too_large) {
      KLOG(warn, log_target, "pack catalogue is implausibly large, ignoring", {"url", url});
    } else {
      KLOG(info, log_target, "pack catalogue unreachable", {"url", url}, {"error", error_text(response.error())});
    }
    // An oversized body and a transport error both give a failure; only the log level differs.
    return {};
  }
  const long status = response->status;
  // This is kept apart from failed only for its log line: fetch_catalogue handles both the same
  // way.
  if (status == 429) {
    KLOG(info, log_target, "pack catalogue rate limited", {"url", url});
    return {CatalogueOutcome::Kind::rate_limited};
  }
  if (status == 304) return {CatalogueOutcome::Kind::not_modified};
  // Any status outside 400–599 other than 304, such as a 200 or a 302, goes on to parsing the
  // body.
  if (status >= 400 && status <= 599) {
    KLOG(info, log_target, "pack catalogue unreachable", {"url", url}, {"error", "HTTP status " + std::to_string(status)});
    return {};
  }
  auto entries = parse_catalogue(response->body);
  if (!entries) {
    KLOG(warn, log_target, "pack catalogue could not be read", {"url", url}, {"error", entries.error()});
    return {};
  }
  std::vector<Published> kept;
  for (auto& entry : *entries) {
    // Each entry is checked against the catalogue URL it came from; refused entries are counted
    // and dropped.
    if (catalogue_entry_allowed(entry, url)) kept.push_back(std::move(entry));
  }
  if (const std::size_t dropped = entries->size() - kept.size(); dropped > 0) {
    KLOG(warn, log_target, "pack catalogue entries refused", {"dropped", dropped});
  }
  // The ETag is taken only from a full answer; a 304 keeps the stored one.
  return {CatalogueOutcome::Kind::answer, std::move(kept), usable_etag(response->header("ETag"))};
}

// A file descriptor closed on destruction.
class PartFile {
 public:
  explicit PartFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  bool write(std::span<const char> bytes) {
    while (!bytes.empty()) {
      // Partial writes are resumed from where they stopped. EINTR is retried, and any other error
      // returns false with errno left set for the caller.
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
  }
  // Flushes to disk and closes; false when either fails.
  bool finish() {
    // The file is synced before it is closed, so the pack that is verified and renamed is on disk.
    // The close is attempted even when the sync fails.
    const bool synced = ::fsync(fd_) == 0;
    const bool closed = ::close(fd_) == 0;
    // Marking the descriptor closed stops the destructor from closing it a second time.
    fd_ = -1;
    return synced && closed;
  }

 private:
  int fd_;
};

// Streams the entry's pack into the part file. The part file is removed after a failed
// transfer (it would hold a fragment) and kept after a failed write.
std::expected<std::uint64_t, AppError> fetch_pack_file(const base::http::Client& client, const Published& entry,
                                                       const std::filesystem::path& part, const DownloadLimits& limits) {
  PartFile file(part);
  if (!file.is_open()) {
    const std::error_code error(errno, std::generic_category());
    KLOG(warn, log_target, "cannot write the road pack", {"path", part.string()}, {"error", error.message()});
    return std::unexpected(pack_io_error(part, error));
  }
  std::optional<std::error_code> write_error;
  std::uint64_t received = 0;
  base::http::Request request{"GET", entry.url, {}, {}};
  request.timeout = limits.pack_timeout;
  request.max_body_bytes = limits.pack_max_bytes;
  request.redirects = base::http::Redirects::same_origin;
  request.as_sent = true;
  const auto response = client.stream(request, [&](std::span<const char> chunk) {
    if (!file.write(chunk)) {
      // errno is read immediately after the failed write. Returning false asks the stream to stop.
      write_error = std::error_code(errno, std::generic_category());
      return false;
    }
    received += chunk.size();
    return true;
  });
  // This is checked before the response, so a local write failure is reported as an I/O error
  // whatever the response says, and the part file is kept.
  if (write_error) {
    KLOG(warn, log_target, "cannot write the road pack", {"path", part.string()}, {"error", write_error->message()});
    return std::unexpected(pack_io_error(part, *write_error));
  }
  const auto discard = [&] {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
  };
  // This is the body passing pack_max_bytes, over 256 MiB with the default limits. The fragment is
  // deleted.
  if (!response && response.error().kind == Error::Kind::too_large) {
    KLOG(warn, log_target, "road pack is implausibly large, refusing", {"pack", entry.slug});
    discard();
    return std::unexpected(too_large());
  }
  if (response && response->status == 429) {
    KLOG(warn, log_target, "road pack download rate limited", {"pack", entry.slug});
    discard();
    return std::unexpected(rate_limited(entry));
  }
  // A transport error or any status outside 200–299 fails the download. A 404, for example, logs
  // "HTTP status 404" and returns download_failed.
  if (!response || response->status < 200 || response->status > 299) {
    const std::string error =
        response ? "HTTP status " + std::to_string(response->status) : error_text(response.error());
    KLOG(warn, log_target, "road pack download failed", {"pack", entry.slug}, {"error", error});
    discard();
    return std::unexpected(download_failed(entry));
  }
  if (!file.finish()) {
    const std::error_code error(errno, std::generic_category());
    KLOG(warn, log_target, "cannot write the road pack", {"path", part.string()}, {"error", error.message()});
    return std::unexpected(pack_io_error(part, error));
  }
  // The received count is the number of bytes written; callers use it only for the log.
  return received;
}

// The first installed pack that holds one of the points and opens: among the covering packs,
// then the entry's own file (which KORVANE_ROAD_PACK would hide from the listing).
asio::awaitable<SharedGraph> installed_graph(Graphs& graphs, Application& app, const std::vector<core::Coordinate>& points,
                                             const std::optional<std::filesystem::path>& own_file) {
  const auto folder = app.services().packs_dir(app);
  // Listing the packs and reading a header both block, so they run on the pool. Capturing by
  // reference is sound because the coroutine waits for the result.
  auto paths = co_await base::run_blocking(app.runtime().blocking_pool(), [&] {
    auto covering = packs_covering(graphs.installed_packs().packs(folder), points);
    std::error_code error;
    // The entry's own file is added only when it is not already listed, exists, has a readable
    // header and holds a point. It goes last, so listed packs are tried first.
    if (own_file && std::ranges::find(covering, *own_file) == covering.end() &&
        std::filesystem::is_regular_file(*own_file, error)) {
      if (auto header = core::roads::read_pack_info(*own_file); header && points_inside(bounds_of(*header), points) > 0) {
        covering.push_back(*own_file);
      }
    }
    return covering;
  });
  for (const auto& path : paths) {
    SharedGraph graph = graphs.cached_graph(path);
    if (!graph) graph = co_await load_road_graph(graphs, app, path);
    // The first path whose graph comes from the cache or opens wins; paths that fail are passed
    // over.
    if (graph) co_return graph;
  }
  co_return nullptr;
}

}  // namespace

std::string pack_download_to_json(const PackDownloadDto& download) {
  // The table is indexed by the enum's value, so it must stay in the declaration order of
  // PackDownloadDto::State.
  static constexpr std::string_view states[] = {"downloading", "ready", "failed"};
  std::string out = "{\"state\":";
  base::json::append_string(out, states[static_cast<int>(download.state)]);
  out += ",\"name\":";
  base::json::append_string(out, download.name);
  out += ",\"slug\":";
  base::json::append_string(out, download.slug);
  out += ",\"bytes\":" + std::to_string(download.bytes) + ",";
  reason_member_to_json("reason", download.reason, out);
  out += '}';
  return out;
}

asio::awaitable<std::vector<Published>> fetch_catalogue(Graphs& graphs, Application& app) {
  std::vector<Published> stale_entries;
  std::optional<std::string> stale_etag;
  if (auto record = graphs.catalogue()) {
    // A fresh record is returned without any network request.
    if (is_fresh(*record, graphs.clock().mono_now())) co_return std::move(record->entries);
    stale_entries = std::move(record->entries);
    stale_etag = std::move(record->etag);
  }
  const auto url = pack_catalogue_url();
  // Without a catalogue URL the result is empty and the cache is left untouched.
  if (!url) co_return std::vector<Published>{};

  // The request blocks its thread: it runs on the blocking pool, never on a phone's task.
  CatalogueOutcome outcome = co_await base::run_blocking(app.runtime().blocking_pool(), [&] {
    return ask_catalogue(graphs.client(), *url, stale_etag, graphs.limits());
  });
  const auto now = graphs.clock().mono_now();
  switch (outcome.kind) {
    case CatalogueOutcome::Kind::answer: break;
    case CatalogueOutcome::Kind::not_modified:
      // A 304 reuses the stale entries and ETag, which are then stored with the full
      // catalogue_max_age.
      outcome.entries = stale_entries;
      outcome.etag = stale_etag;
      break;
    case CatalogueOutcome::Kind::rate_limited:
    case CatalogueOutcome::Kind::failed:
      // The old entries are stored with a 61-second lifetime, so calls within that window return
      // them without a request. With no earlier record, an empty list is cached for those 61
      // seconds.
      graphs.store_catalogue(CatalogueCache{stale_entries, stale_etag, now, catalogue_retry_after});
      co_return stale_entries;
  }
  KLOG(debug, log_target, "pack catalogue", {"count", outcome.entries.size()});
  graphs.store_catalogue(CatalogueCache{outcome.entries, outcome.etag, now, catalogue_max_age});
  co_return std::move(outcome.entries);
}

asio::awaitable<std::expected<SharedGraph, AppError>> download_road_pack(Graphs& graphs, Application& app,
                                                                        const Published& entry) {
  const auto folder = app.services().packs_dir(app);
  if (!folder) co_return std::unexpected(no_packs_folder());
  // The part file sits in the same folder as the final file, so the rename stays within one file
  // system and replaces any existing pack of that name.
  const std::filesystem::path final_path = *folder / (entry.slug + ".rgraph");
  const std::filesystem::path part_path = *folder / (entry.slug + ".rgraph.part");
  auto& pool = app.runtime().blocking_pool();

  const std::error_code created = co_await base::run_blocking(pool, [&] {
    std::error_code error;
    // create_directories reports no error when the folder already exists.
    std::filesystem::create_directories(*folder, error);
    return error;
  });
  if (created) {
    KLOG(warn, log_target, "cannot create the packs directory", {"dir", folder->string()}, {"error", created.message()});
    co_return std::unexpected(pack_io_error(*folder, created));
  }
  KLOG(info, log_target, "downloading road pack", {"pack", entry.name}, {"url", entry.url});
  const auto fetched = co_await base::run_blocking(
      pool, [&] { return fetch_pack_file(graphs.client(), entry, part_path, graphs.limits()); });
  // A write failure leaves the part file in place; transfer failures have already removed it.
  if (!fetched) co_return std::unexpected(fetched.error());

  // Verification is a full open, and the graph it yields is the one installed, so the renamed file
  // is not read a second time.
  auto opened = co_await base::run_blocking(pool, [&] { return try_open_road_graph(part_path); });
  // Here the open threw instead of returning. The part file stays, and the error is reported as
  // not verified.
  if (!opened) {
    KLOG(warn, log_target, "road pack verification did not run", {"pack", entry.slug}, {"error", opened.error()});
    co_return std::unexpected(not_verified());
  }
  auto& verified = *opened;
  if (!verified) {
    log_unreadable_pack(part_path, verified.error());
    std::error_code ignored;
    // A pack the reader refused is deleted before its error is returned.
    std::filesystem::remove(part_path, ignored);
    co_return std::unexpected(road_pack_app_error(verified.error()));
  }
  std::error_code renamed;
  std::filesystem::rename(part_path, final_path, renamed);
  // The listing is dropped even when the rename fails, so the next listing scans the folder again
  // instead of trusting stamps whose time may be too coarse to show the change.
  graphs.installed_packs().forget();
  if (renamed) {
    KLOG(warn, log_target, "cannot install the road pack", {"path", final_path.string()}, {"error", renamed.message()});
    std::error_code ignored;
    std::filesystem::remove(part_path, ignored);
    co_return std::unexpected(pack_io_error(final_path, renamed));
  }
  auto graph = std::make_shared<const core::roads::RoadGraph>(std::move(*verified));
  KLOG(info, log_target, "road pack installed", {"pack", graph->header.name}, {"bytes", *fetched},
       {"path", final_path.string()});
  // The graph is cached under the final path, which is the path installed_graph and
  // covering_graphs later look up.
  graphs.cache_graph(final_path, graph);
  co_return graph;
}

asio::awaitable<SharedGraph> ensure_road_pack(Graphs& graphs, Application& app, std::vector<core::Coordinate> points) {
  const auto entries = co_await fetch_catalogue(graphs, app);
  const auto entry = pick_catalogue_pack(entries, points);
  // No download starts when no catalogue entry covers the points or when the slug is still in its
  // cool-down.
  if (!entry || graphs.recently_failed(entry->slug)) co_return nullptr;

  // When acquire reports false, the call gives up with null.
  if (!co_await graphs.download_lock().acquire()) co_return nullptr;
  // The guard releases the lock when the function returns, so the lock covers the recheck, the
  // download and every event.
  const base::AsyncMutex::Guard held(graphs.download_lock());
  // While this call waited, another may have installed a pack for these points, or failed to
  // download this one.
  const auto folder = app.services().packs_dir(app);
  const auto own_file = folder ? std::optional(*folder / (entry->slug + ".rgraph")) : std::nullopt;
  auto installed = co_await installed_graph(graphs, app, points, own_file);
  if (installed) co_return installed;
  if (graphs.recently_failed(entry->slug)) co_return nullptr;

  // bytes is the size the catalogue publishes for the entry, not the count received.
  PackDownloadDto event{PackDownloadDto::State::downloading, entry->name, entry->slug, entry->bytes, std::nullopt};
  app.emit(pack_download_event, pack_download_to_json(event));
  auto downloaded = co_await download_road_pack(graphs, app, *entry);
  if (downloaded) {
    event.state = PackDownloadDto::State::ready;
    app.emit(pack_download_event, pack_download_to_json(event));
    co_return std::move(*downloaded);
  }
  // The failure is recorded so that calls for this slug skip the download for the next 300
  // seconds; a success does not clear an older record.
  graphs.record_failed_download(entry->slug);
  event.state = PackDownloadDto::State::failed;
  // The failed event carries the AppError from download_road_pack as its reason.
  event.reason = std::move(downloaded.error());
  app.emit(pack_download_event, pack_download_to_json(event));
  co_return nullptr;
}

}  // namespace korvane::app::graphs
