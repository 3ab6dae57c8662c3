/*
 * Finds a folder holding a DDI build and loads it. Candidates are, first, the folder named by the
 * ddi_folder_variable environment variable, then the caller's list; a folder is usable when its
 * manifest file exists. read_ddi_build reads the manifest plist, takes the image and trust cache
 * paths from the first build identity that names both, and refuses paths that could leave the
 * folder. It then reads both files under the folder's Restore subfolder. Each failure becomes a
 * DeviceError carrying the path and the reason.
 */
#include "core/ddi/ddi_folder.hpp"

#include <cstdlib>
#include <system_error>

#include "base/fs/files.hpp"
#include "base/fs/path_parts.hpp"
#include "plist/plist.hpp"

namespace korvane::core::ddi {
namespace {

namespace fs = std::filesystem;

// Largest build manifest read, in bytes; real ones are a few hundred kilobytes.
constexpr std::size_t max_manifest_bytes = std::size_t{16} << 20;
// Largest image or trust cache read, in bytes.
constexpr std::size_t max_image_bytes = std::size_t{1} << 30;

DeviceError unreadable(const fs::path& path, std::string reason) {
  return DeviceError{device::DdiUnreadable{path.string(), std::move(reason)}};
}

std::vector<fs::path> candidate_folders(std::span<const fs::path> candidates) {
  std::vector<fs::path> folders;
  // The environment folder goes first, so it overrides the caller's candidates; an unset variable
  // adds nothing.
  if (const char* named = std::getenv(ddi_folder_variable); named != nullptr) folders.emplace_back(named);
  folders.insert(folders.end(), candidates.begin(), candidates.end());
  return folders;
}

bool usable(const fs::path& folder) {
  std::error_code error;
  // The error_code overload keeps a missing or inaccessible path from throwing; any error counts
  // as not usable.
  return fs::is_regular_file(folder / manifest_relative_path, error);
}

std::expected<std::vector<std::uint8_t>, DeviceError> read_file(const fs::path& path, std::size_t max_bytes) {
  auto bytes = base::fs::read_all(path, max_bytes);
  // The read error's message becomes the reason in DdiUnreadable, alongside the path.
  if (!bytes) return std::unexpected(unreadable(path, bytes.error().message()));
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace

std::expected<fs::path, DeviceError> ddi_folder(std::span<const fs::path> candidates) {
  for (const fs::path& folder : candidate_folders(candidates)) {
    if (usable(folder)) return folder;
  }
  return std::unexpected(DeviceError{device::DdiNotFound{}});
}

std::expected<DdiBuild, DeviceError> find_ddi_build(std::span<const fs::path> candidates) {
  // A usable folder whose build fails to load does not stop the search. The last such error is
  // kept, so the caller learns why a found folder was refused instead of getting DdiNotFound.
  std::optional<DeviceError> kept;
  for (const fs::path& folder : candidate_folders(candidates)) {
    if (!usable(folder)) continue;
    auto build = read_ddi_build(folder);
    if (build) return build;
    kept = std::move(build.error());
  }
  return std::unexpected(kept ? std::move(*kept) : DeviceError{device::DdiNotFound{}});
}

std::optional<std::string> manifest_entry_path(const plist::Dictionary& manifest, std::string_view name) {
  const plist::Value* entry = manifest.find(name);
  // Each level must exist and have the expected type. A mismatch yields none rather than an error,
  // so an identity lacking either entry is skipped.
  if (entry == nullptr || entry->as_dictionary() == nullptr) return std::nullopt;
  const plist::Value* info = entry->as_dictionary()->find("Info");
  if (info == nullptr || info->as_dictionary() == nullptr) return std::nullopt;
  const plist::Value* path = info->as_dictionary()->find("Path");
  if (path == nullptr || path->as_string() == nullptr) return std::nullopt;
  return *path->as_string();
}

std::expected<std::string, DeviceError> ddi_inside_path(std::string_view relative, const fs::path& manifest_path) {
  // Refuses absolute forms (a drive prefix, a leading slash or a leading backslash) and any ".."
  // component. For example, "../x.dmg" and "/x.dmg" are refused, while "a/./b.dmg" passes.
  bool outside = base::has_drive_prefix(relative) || relative.starts_with('/') || relative.starts_with('\\');
  for (const std::string_view part : base::path_components(relative)) outside = outside || part == "..";
  if (outside) {
    return std::unexpected(unreadable(manifest_path, "manifest names a path outside the image: " + std::string(relative)));
  }
  return std::string(relative);
}

fs::path restore_file(const fs::path& folder, std::string_view relative) {
  fs::path path = folder / "Restore";
  for (const std::string_view part : base::path_components(relative)) {
    // "." components are dropped; the remaining components are appended in order beneath
    // folder/Restore.
    if (part != ".") path /= fs::path(std::string(part));
  }
  return path;
}

std::expected<ManifestPaths, DeviceError> read_manifest_paths(std::span<const std::uint8_t> manifest,
                                                             const fs::path& manifest_path) {
  auto parsed = plist::read(manifest);
  if (!parsed) return std::unexpected(unreadable(manifest_path, "not a plist: " + parsed.error().message));

  const plist::Dictionary* root = parsed->as_dictionary();
  const plist::Value* identities = root != nullptr ? root->find("BuildIdentities") : nullptr;
  if (identities == nullptr || identities->as_array() == nullptr) {
    return std::unexpected(unreadable(manifest_path, "no BuildIdentities array"));
  }
  std::optional<std::pair<std::string, std::string>> paths;
  // Entries that are not dictionaries, or that lack a Manifest dictionary, are skipped. The first
  // identity naming both files wins and stops the loop.
  for (const plist::Value& element : *identities->as_array()) {
    const plist::Dictionary* identity = element.as_dictionary();
    const plist::Value* entries = identity != nullptr ? identity->find("Manifest") : nullptr;
    if (entries == nullptr || entries->as_dictionary() == nullptr) continue;
    auto image = manifest_entry_path(*entries->as_dictionary(), "PersonalizedDMG");
    auto trust_cache = manifest_entry_path(*entries->as_dictionary(), "LoadableTrustCache");
    if (image && trust_cache) {
      paths.emplace(std::move(*image), std::move(*trust_cache));
      break;
    }
  }
  if (!paths) {
    return std::unexpected(
        unreadable(manifest_path, "no build identity names both PersonalizedDMG and LoadableTrustCache"));
  }
  // Both paths are checked before either file is read, so a refused path never causes a read.
  auto image_path = ddi_inside_path(paths->first, manifest_path);
  if (!image_path) return std::unexpected(std::move(image_path.error()));
  auto trust_cache_path = ddi_inside_path(paths->second, manifest_path);
  if (!trust_cache_path) return std::unexpected(std::move(trust_cache_path.error()));
  return ManifestPaths{std::move(*image_path), std::move(*trust_cache_path)};

}

std::expected<DdiBuild, DeviceError> read_ddi_build(const fs::path& folder) {
  const fs::path manifest_path = folder / manifest_relative_path;
  // The manifest is read with a 16 MiB cap; each image file is read with a 1 GiB cap.
  auto manifest = read_file(manifest_path, max_manifest_bytes);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto paths = read_manifest_paths(*manifest, manifest_path);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto image_path = std::move(paths->image);
  auto trust_cache_path = std::move(paths->trust_cache);
  // The image and trust cache are read in turn, and the first failure is returned. On success the
  // build also carries the manifest bytes, the folder and both manifest-relative paths.
  auto image = read_file(restore_file(folder, image_path), max_image_bytes);
  if (!image) return std::unexpected(std::move(image.error()));
  auto trust_cache = read_file(restore_file(folder, trust_cache_path), max_image_bytes);
  if (!trust_cache) return std::unexpected(std::move(trust_cache.error()));
  return DdiBuild{std::move(*image), std::move(*trust_cache), std::move(*manifest), folder, std::move(image_path),
                  std::move(trust_cache_path)};
}

}  // namespace korvane::core::ddi
