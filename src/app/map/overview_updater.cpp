/*
 * Keeps a world overview pack in the packs folder current, using a manifest that names a build,
 * download address, size and SHA-256. start_overview_updater spawns keep_overview_current, which
 * waits kStartDelay and then runs update_overview_once on the blocking pool. That call first
 * prunes older overview files. check_and_install then fetches the manifest and returns early when
 * the named build is installed whole. Otherwise it claims a locked part file, streams the pack
 * into it, checks size, digest and header, and renames it into place. Every failure comes back as
 * text and is logged once as a warning.
 */
#include "app/map/overview_updater.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "app/application.hpp"
#include "app/http_identity.hpp"
#include "app/map/environment.hpp"
#include "app/map/pack_meta.hpp"
#include "app/map/packs_folder.hpp"
#include "app/map/record_reader.hpp"
#include "app/map/text.hpp"
#include "app/services/neighbours.hpp"
#include "app/sha256.hpp"
#include "base/async/blocking.hpp"
#include "base/build_config.hpp"
#include "base/http/client.hpp"
#include "base/log/log.hpp"

namespace korvane::app::map {
namespace {

constexpr const char* kTarget = "korvane_app::overview";
constexpr std::string_view kManifestPath = "/overview/manifest.json";
// If the sleep reports false, the coroutine ends without a check.
constexpr auto kStartDelay = std::chrono::seconds(20);
// The build name goes into file names, so its length is capped.
constexpr std::size_t kMaxBuild = 32;
// Passed as max_body_bytes, so a larger manifest body is not accepted.
constexpr std::size_t kMaxManifestBytes = 64 * 1024;
constexpr std::array<std::string_view, 4> kManifestMembers{"build", "url", "sha256", "bytes"};

std::string shown(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string error_context_message(const std::filesystem::path& path, std::error_code error) {
  return shown(path) + ": " + error.message();
}

// Reads errno, so it must run right after the failing call. In claim it is captured before close
// can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Only a to z, 0 to 9 and '-', 1 to 32 characters. Because the build is spliced into file names, a
// '/' or '.' can never reach the path.
bool usable_build(std::string_view build) {
  return !build.empty() && build.size() <= kMaxBuild && std::ranges::all_of(build, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Only A to Z change. The manifest hash is lowered before it is compared with digest.hex().
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The download file of one build, held exclusively: a second instance of the program checking
// the same build at the same moment finds it locked and leaves it alone. Deleted unless kept.
class PartFile {
 public:
  static std::expected<PartFile, std::error_code> claim(std::filesystem::path path) {
    // Without O_EXCL, a part file left by an earlier run is reopened instead of failing.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(last_error());
    // The lock is non-blocking, so a second holder fails at once. Truncation happens only after
    // the lock is held, so leftover bytes are dropped but a file another instance is writing is
    // never touched. On failure the file is closed but not unlinked, because it may belong to that
    // other instance.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd, 0) != 0) {
      const auto error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
    return PartFile(std::move(path), fd);
  }
  // The source gets fd -1, so its destructor does nothing.
  PartFile(PartFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  PartFile& operator=(PartFile&&) = delete;
  ~PartFile() {
    if (fd_ < 0) return;
    // Unlinking before close means the file is removed while the lock is still held.
    if (!kept_) ::unlink(path_.c_str());
    ::close(fd_);
  }

  const std::filesystem::path& path() const { return path_; }

  // Loops over partial writes and retries calls interrupted by EINTR.
  std::expected<void, std::error_code> write(std::span<const char> bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
  std::expected<void, std::error_code> flush() {
    // Makes the data durable before install renames the file.
    if (::fsync(fd_) != 0) return std::unexpected(last_error());
    return {};
  }
  // Moves the file to its final name; on failure it is deleted with the object.
  std::expected<void, std::error_code> install(const std::filesystem::path& final_path) {
    // kept_ is set only after a successful rename, so a failed rename still deletes the part file.
    // The folder fsync makes the rename durable; failing to open or sync the folder is ignored.
    if (::rename(path_.c_str(), final_path.c_str()) != 0) return std::unexpected(last_error());
    kept_ = true;
    const int folder = ::open(final_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      ::fsync(folder);
      ::close(folder);
    }
    return {};
  }

 private:
  PartFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

// Does nothing when no overview is installed. Otherwise it removes every file overview_build_of
// recognises except the installed one. An iteration error ends the loop. A removal that fails is
// logged at debug; a file already gone is passed over without a log.
void prune_older_overviews(const std::filesystem::path& folder) {
  const auto installed = installed_overview_pack(folder);
  if (!installed) return;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const auto& path = it->path();
    if (!overview_build_of(path) || path == *installed) continue;
    std::error_code removal;
    if (std::filesystem::remove(path, removal))
      KLOG(info, kTarget, "older world overview pack removed", {"path", shown(path)});
    else if (removal)
      KLOG(debug, kTarget, "older overview still in use", {"path", shown(path)}, {"error", removal.message()});
  }
}

// An installed build counts only when the file is whole: the size the manifest names and a
// readable header.
bool installed_intact(const std::filesystem::path& path, const Manifest& manifest) {
  std::error_code error;
  // A missing file returns false without the damage warning.
  if (!std::filesystem::exists(path, error)) return false;
  const auto size = std::filesystem::file_size(path, error);
  if (!error && size == manifest.bytes && read_pmtiles_metadata(path)) return true;
  KLOG(warn, kTarget, "installed world overview pack is damaged, downloading it again", {"path", shown(path)});
  return false;
}

// A 4xx or 5xx status is an error; any other status goes on to parsing.
std::expected<Manifest, std::string> fetch_manifest(const std::string& url, std::chrono::milliseconds timeout) {
  base::http::ClientBuilder builder;
  const auto client = apply_user_agent(builder).timeout(timeout).max_body_bytes(kMaxManifestBytes).build();
  auto response = client.get(url);
  if (!response) return std::unexpected("manifest: " + response.error().message);
  if (response->status >= 400 && response->status <= 599)
    return std::unexpected("manifest: HTTP status " + std::to_string(response->status));
  auto manifest = parse_manifest(response->body);
  if (!manifest) return std::unexpected("manifest: " + manifest.error());
  return manifest;
}

// Streams the pack into the part file, never holding more than the manifest's size.
std::expected<void, std::string> download_pack(const Manifest& manifest, PartFile& part,
                                               std::chrono::milliseconds timeout) {
  // Returning false from the callback stops the stream. The byte count grows before a chunk is
  // written, so the chunk that crosses the limit is never stored. With bytes 1000 and chunks of
  // 600 and 500, the count reaches 1100 and the second chunk is dropped.
  base::http::ClientBuilder builder;
  const auto client = apply_user_agent(builder).timeout(timeout).build();
  Sha256 digest;
  std::uint64_t received = 0;
  std::optional<std::string> write_error;
  base::http::Request request{"GET", manifest.url, {}, {}};
  request.as_sent = true;
  auto response = client.stream(request, [&](std::span<const char> chunk) {
    received += chunk.size();
    if (received > manifest.bytes) return false;
    digest.update(chunk);
    if (auto wrote = part.write(chunk); !wrote) {
      write_error = error_context_message(part.path(), wrote.error());
      return false;
    }
    return true;
  });
  // Write failures and overruns stopped the stream themselves, so they are reported ahead of the
  // response's own error.
  if (write_error) return std::unexpected(*write_error);
  if (received > manifest.bytes)
    return std::unexpected("more than " + std::to_string(manifest.bytes) + " bytes arrived, the manifest says " +
                           std::to_string(manifest.bytes));
  if (!response) return std::unexpected("download: " + response.error().message);
  if (response->status >= 400 && response->status <= 599)
    return std::unexpected("download: HTTP status " + std::to_string(response->status));
  // A download shorter than the manifest size fails here, before the checksum.
  if (received != manifest.bytes)
    return std::unexpected(std::to_string(received) + " bytes arrived, the manifest says " +
                           std::to_string(manifest.bytes));
  // The digest covers exactly the bytes written to the part file.
  if (digest.hex() != lower_ascii(manifest.sha256)) return std::unexpected(std::string("checksum does not match the manifest"));
  if (auto flushed = part.flush(); !flushed) return std::unexpected(error_context_message(part.path(), flushed.error()));
  return {};
}

// Everything after pruning; the error is the reason logged.
std::expected<void, std::string> check_and_install(const std::filesystem::path& folder,
                                                   const OverviewUpdateSettings& settings) {
  // Without a manifest address this is success: nothing is fetched or downloaded.
  if (!settings.manifest_url) {
    KLOG(info, kTarget, "world overview updates are not configured");
    return {};
  }
  auto manifest = fetch_manifest(*settings.manifest_url, settings.manifest_timeout);
  if (!manifest) return std::unexpected(manifest.error());
  if (!usable_build(manifest->build)) return std::unexpected("manifest names an unusable build " + manifest->build);

  const auto final_path = folder / ("world-overview-" + manifest->build + ".pmtiles");
  // A current, intact build ends the check before the size limit or any download.
  if (installed_intact(final_path, *manifest)) {
    KLOG(debug, kTarget, "world overview pack is current", {"build", manifest->build});
    return {};
  }
  // The size limit applies only when a download is needed.
  if (manifest->bytes > kMaxOverviewBytes)
    return std::unexpected("manifest says " + std::to_string(manifest->bytes) + " bytes, over the limit");

  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error_context_message(folder, error));
  // Each build has its own part file, so only instances fetching the same build contend for the
  // lock.
  const auto part_path = folder / ("world-overview-" + manifest->build + ".part");
  auto part = PartFile::claim(part_path);
  if (!part) {
    // These are the codes flock gives when another holder has the lock.
    if (part.error() == std::errc::resource_unavailable_try_again || part.error() == std::errc::operation_would_block)
      return std::unexpected(std::string("another instance is downloading this build"));
    return std::unexpected(error_context_message(part_path, part.error()));
  }

  KLOG(info, kTarget, "downloading world overview pack", {"build", manifest->build}, {"bytes", manifest->bytes});
  if (auto downloaded = download_pack(*manifest, *part, settings.pack_timeout); !downloaded)
    return std::unexpected(downloaded.error());
  // On any failure from here on, the part object is destroyed and its file deleted.
  if (!read_pmtiles_metadata(part->path()))
    return std::unexpected(std::string("the download is not a readable PMTiles archive"));
  if (auto installed = part->install(final_path); !installed)
    return std::unexpected(error_context_message(final_path, installed.error()));
  KLOG(info, kTarget, "world overview pack installed; the map draws it from the next launch", {"path", shown(final_path)});
  return {};
}

}  // namespace

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  auto document = RecordDocument::parse(text);
  if (!document) return std::unexpected(document.error());
  RecordReader reader(*document, document->root(), "Manifest", kManifestMembers, true);
  Manifest manifest;
  manifest.build = reader.text("build");
  manifest.url = reader.text("url");
  manifest.sha256 = reader.text("sha256");
  // The size may be any value up to UINT64_MAX; the installed size is checked against it.
  manifest.bytes = reader.integer("bytes", UINT64_MAX);
  if (!reader.ok()) return std::unexpected(reader.error());
  return manifest;
}

// The environment variable wins as given. Otherwise the build's download root is used, with every
// trailing '/' removed before the manifest path is appended. An empty root means no address, and
// updates are off.
std::optional<std::string> overview_manifest_url() {
  if (auto value = environment_text("KORVANE_OVERVIEW_MANIFEST")) return value;
  std::string_view root = base::build_config::download_url;
  while (root.ends_with('/')) root.remove_suffix(1);
  if (root.empty()) return std::nullopt;
  return std::string(root) + std::string(kManifestPath);
}

void update_overview_once(const OverviewUpdateSettings& settings) {
  // Without a packs folder, not even pruning runs. Pruning happens before the check, even when no
  // manifest address is set.
  if (!settings.packs_folder) return;
  prune_older_overviews(*settings.packs_folder);
  if (auto done = check_and_install(*settings.packs_folder, settings); !done)
    KLOG(warn, kTarget, "world overview pack not updated", {"reason", done.error()});
}

// `settings` lives in the coroutine frame, which outlives the awaited call, so the lambda can
// capture it by reference.
asio::awaitable<void> keep_overview_current(OverviewUpdateSettings settings, std::shared_ptr<base::Clock> clock,
                                            asio::thread_pool& pool) {
  if (!co_await clock->sleep_for(kStartDelay)) co_return;
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto check = [&settings] { update_overview_once(settings); };
  co_await base::run_blocking(pool, std::move(check));
}

// The settings are fixed once, at start; the update itself runs later, after the start delay.
void start_overview_updater(Application& app) {
  OverviewUpdateSettings settings{
      .packs_folder = app.services().packs_dir(app),
      .manifest_url = overview_manifest_url(),
  };
  auto& pool = app.runtime().blocking_pool();
  app.runtime().spawn(keep_overview_current(std::move(settings), base::system_clock(), pool), "world overview updater");
}

}  // namespace korvane::app::map
