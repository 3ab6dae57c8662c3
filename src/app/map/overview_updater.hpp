#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include "base/clock.hpp"

namespace korvane::app {
class Application;
}

namespace korvane::app::map {

// Largest world overview pack accepted, in bytes.
inline constexpr std::uint64_t kMaxOverviewBytes = 64ull * 1024 * 1024;

// What the download service says about the current world overview pack.
struct Manifest {
  std::string build;
  std::string url;
  std::string sha256;
  std::uint64_t bytes = 0;
};

// Reads the manifest: an object with the four members (each once), or an array of the four.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// The manifest address: $KORVANE_OVERVIEW_MANIFEST as written, else the download service of
// this build, else none (updates are not configured).
std::optional<std::string> overview_manifest_url();

struct OverviewUpdateSettings {
  std::optional<std::filesystem::path> packs_folder;
  std::optional<std::string> manifest_url;
  std::chrono::milliseconds manifest_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds pack_timeout{std::chrono::seconds(600)};
};

// One check, without the start-up delay: prunes older overview packs, reads the manifest and,
// when its build is not installed intact, downloads, verifies and installs it. Blocking; every
// outcome is logged.
void update_overview_once(const OverviewUpdateSettings& settings);

// The background task: waits 20 seconds on `clock`, then runs one check on `pool`.
asio::awaitable<void> keep_overview_current(OverviewUpdateSettings settings, std::shared_ptr<base::Clock> clock,
                                            asio::thread_pool& pool);

// Starts the task for this run, on the application's runtime, without waiting for it.
void start_overview_updater(Application& app);

}  // namespace korvane::app::map
