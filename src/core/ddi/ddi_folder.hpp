#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/device/device_error.hpp"
#include "plist/value.hpp"

// Disk-image folders: a folder whose "Restore/BuildManifest.plist" names, in its first build
// identity that has both, the personalised image and its trust cache, by paths relative to
// "Restore". Downloaded builds, imported folders and the folder named by KORVANE_DDI all
// follow this layout.
namespace korvane::core::ddi {

using device::DeviceError;

// One disk image read from a folder.
struct DdiBuild {
  std::vector<std::uint8_t> image;
  std::vector<std::uint8_t> trust_cache;
  std::vector<std::uint8_t> manifest;  // the build manifest's bytes, exactly as read
  std::filesystem::path folder;
  std::string image_path;        // as the manifest names it, relative to "Restore"
  std::string trust_cache_path;  // likewise
};

// The environment variable that names a disk-image folder tried before every other.
inline constexpr const char* ddi_folder_variable = "KORVANE_DDI";
// The manifest's place inside a disk-image folder.
inline constexpr std::string_view manifest_relative_path = "Restore/BuildManifest.plist";

// The first usable candidate (one whose "Restore/BuildManifest.plist" is a file, links
// followed): the KORVANE_DDI folder when set, then `candidates` in order; ddi_not_found when
// there is none. Reads only file metadata.
std::expected<std::filesystem::path, DeviceError> ddi_folder(std::span<const std::filesystem::path> candidates);
// Reads the first usable candidate that reads completely; the last failure when none does,
// ddi_not_found when none is usable.
std::expected<DdiBuild, DeviceError> find_ddi_build(std::span<const std::filesystem::path> candidates);
// Reads one folder (KORVANE_DDI is not consulted).
std::expected<DdiBuild, DeviceError> read_ddi_build(const std::filesystem::path& folder);

// The image's and the trust cache's paths out of build-manifest bytes (checked to stay inside
// the image); errors name `manifest_path`.
struct ManifestPaths {
  std::string image;
  std::string trust_cache;
};
std::expected<ManifestPaths, DeviceError> read_manifest_paths(std::span<const std::uint8_t> manifest,
                                                             const std::filesystem::path& manifest_path);

// manifest[name]["Info"]["Path"] when each step has its type.
std::optional<std::string> manifest_entry_path(const plist::Dictionary& manifest, std::string_view name);
// The path unchanged when every component (split at "/" and "\") is a name or "."; a drive or
// share prefix, a leading separator or a ".." is ddi_unreadable naming `manifest_path`.
std::expected<std::string, DeviceError> ddi_inside_path(std::string_view relative,
                                                        const std::filesystem::path& manifest_path);
// `folder`/Restore joined with a manifest path, component by component (both separators count,
// "." components are dropped).
std::filesystem::path restore_file(const std::filesystem::path& folder, std::string_view relative);

}  // namespace korvane::core::ddi
