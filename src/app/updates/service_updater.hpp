#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "app/updates/updater.hpp"

namespace korvane::app::updates {

// Largest package accepted, in bytes.
inline constexpr std::uint64_t max_package_bytes = std::uint64_t{512} << 20;

struct ServiceUpdaterSettings {
  std::string service_url;    // the download service's base address; empty: not configured
  std::string public_key;     // Base64 of the minisign public-key file; empty: not configured
  std::string running_version;
  std::string platform;       // the manifest's platform key, e.g. "linux-x86_64"
  std::filesystem::path versions;  // where packages are installed
  std::chrono::milliseconds manifest_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds package_timeout{std::chrono::minutes(30)};
  // Starts the newest installed version in place of this process (exec); returns on failure.
  std::function<void()> restart;
};

// The settings of this build: the configured download service and key, this version and
// platform, the per-user versions folder and a restart that re-executes the program.
ServiceUpdaterSettings configured_updater_settings();

// The updater of the maker's download service. Its manifest, at <service>/updates/latest.json:
//   {"version":"0.4.0","notes":"…","platforms":{"linux-x86_64":
//     {"url":"https://…/korvane-0.4.0-linux-x86_64.tar.gz","size":123,"signature":"<Base64>"}}}
// `notes` is optional. A package is a tar archive with the program at its root, signed with
// the build's key (minisign); it is streamed into memory, never past its listed size, and
// verified before it is handed on.
class ServiceUpdater final : public Updater {
 public:
  explicit ServiceUpdater(ServiceUpdaterSettings settings) : settings_(std::move(settings)) {}

  std::expected<void, std::string> set_up() override;
  std::expected<std::optional<UpdateDescriptor>, std::string> check() override;
  std::expected<std::string, std::string> download(const UpdateDescriptor& update, const ChunkCallback& on_chunk) override;
  std::expected<void, std::string> install(const UpdateDescriptor& update, std::string_view package) override;
  void restart() override;

 private:
  ServiceUpdaterSettings settings_;
};

// Reads a manifest for one platform: the offered update, whatever its version.
std::expected<UpdateDescriptor, std::string> read_update_manifest(std::string_view text, std::string_view platform);

}  // namespace korvane::app::updates
