#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/thread_pool.hpp>

#include "core/pipeline/disk_image_stage.hpp"

namespace korvane::app {
class Application;
}

namespace korvane::app::ddi {

// What the download needs from around it.
struct DownloadSettings {
  // The download service's address ("/ddi/index.json" is appended); empty when not configured.
  std::string service_url;
  // Base64 of the minisign public-key file that signs the index.
  std::string public_key;
  // The local data folder: the cache "ddi" and the staging root "ddi-download" live in it.
  std::filesystem::path data_dir;
  std::string user_agent;
  // Certificates to trust for the downloads instead of the system's (PEM file); empty: the
  // system's.
  std::string ca_file;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  // The longest silence of the service while a response is awaited or received.
  std::chrono::milliseconds silence = std::chrono::seconds(30);
};

// Told each progress percentage of a download, then none when the fetch ends.
using ProgressEmitter = std::function<void(std::optional<std::uint8_t> percent)>;
// Told the cache's entry folders, newest first, after a successful fetch.
using FoldersRefresher = std::function<void(std::vector<std::filesystem::path> folders)>;

// Largest index document accepted, in bytes.
inline constexpr std::size_t max_index_bytes = 1'048'576;

// The disk-image source of the application: a cached build when one reads, else the first
// build of the signed index that one of its locations delivers, checked and cached. Fetches run
// one at a time across all sessions, in the order they ask.
class Download final : public core::pipeline::DdiSource {
 public:
  Download(DownloadSettings settings, asio::thread_pool& pool, ProgressEmitter emit, FoldersRefresher refresh);
  ~Download() override;

  std::string describe() const override;
  asio::awaitable<core::pipeline::DeviceResult<std::filesystem::path>> fetch() override;

  // The index's address, empty when no download service is configured.
  const std::string& index_url() const { return index_url_; }

 private:
  struct Lock;
  asio::awaitable<core::pipeline::DeviceResult<std::filesystem::path>> fetch_locked();
  asio::awaitable<core::pipeline::DeviceResult<std::filesystem::path>> download_index_builds();

  DownloadSettings settings_;
  std::string index_url_;
  asio::thread_pool& pool_;
  ProgressEmitter emit_;
  FoldersRefresher refresh_;
  std::unique_ptr<Lock> lock_;
};

// Whether this build names a disk-image download service and the key its index is signed with.
bool download_configured();

// The download as the application builds it: the configured service address and key, the
// local data folder, "ddi://progress" events and the settings' folder list refreshed.
std::shared_ptr<Download> make_download(Application& app);

}  // namespace korvane::app::ddi
