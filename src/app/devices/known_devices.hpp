#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::app {

// The phones that have reached a ready session on this computer, kept as anonymous digests in
// "known-devices.json" in the local data folder. Created once at set-up; shared by the session
// forwarders (which remember phones) and the commands and diagnostics (which ask).
class KnownDevices {
 public:
  // The most digests kept; remembering one more drops the oldest.
  static constexpr std::size_t max_devices = 32;
  // The only file format version.
  static constexpr std::uint8_t format_version = 1;

  // An empty list that lives in memory only.
  KnownDevices() = default;
  // An empty list saved at `path` on its first change.
  explicit KnownDevices(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
  KnownDevices(const KnownDevices&) = delete;
  KnownDevices& operator=(const KnownDevices&) = delete;

  // Reads `path` (its folder need not exist). An unreadable, invalid or other-version file gives
  // an empty list with that path; the file is neither repaired nor deleted. Never fails.
  static std::shared_ptr<KnownDevices> load(std::optional<std::filesystem::path> path);
  // The same, from the file's text.
  static std::shared_ptr<KnownDevices> from_text(std::string_view text, std::optional<std::filesystem::path> path);

  bool is_known(std::string_view udid) const;
  // Adds the phone's digest and rewrites the file whole; a phone already known writes nothing.
  // A failed write is logged and leaves the phone remembered in memory.
  void remember(std::string_view udid);

  // The digests, oldest first.
  std::vector<std::string> digests() const;

 private:
  void save();

  std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  std::uint8_t version_ = 0;  // 0 until a valid file was read or a phone remembered
  std::vector<std::string> devices_;
  // One writer at a time: each write serialises the list while it holds this, so a later write
  // always carries every phone an earlier one did.
  std::mutex writer_;
};

// The stored form of a UDID: the SHA-256 of a fixed domain prefix and the UDID's bytes, as 64
// lower-case hexadecimal digits.
std::string device_digest(std::string_view udid);

// "known-devices.json" in the local data folder.
std::filesystem::path known_devices_path(const std::filesystem::path& local_data_dir);

}  // namespace korvane::app
