/*
 * Keeps two per-run caches of opened packs, both keyed by normalized path. One holds files for raw
 * byte-range reads; the other holds readers for decoded tiles. Lookups and insertions take the
 * lock separately, so the open itself runs unlocked. Two callers opening the same path may both
 * succeed, and the later insertion replaces the earlier entry. Tile reads check the coordinate,
 * obtain a reader and turn failures into TileError values.
 */
#include "app/map/archives.hpp"

#include <span>

#include "app/map/pmtiles/tile_id.hpp"
#include "base/log/log.hpp"

namespace korvane::app::map {
namespace {

constexpr const char* kPacksTarget = "korvane_app::packs";
constexpr const char* kTilesTarget = "korvane_app::tiles";

}  // namespace

// Example: "//a//b/" keeps one leading "/", skips the empty components and joins "a" and "b" to
// give "/a/b". An empty path gives "".
std::string archive_key(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  if (path.starts_with('/')) key.push_back('/');
  std::size_t at = 0;
  // Uses <= so the text after the last slash is also taken; the min turns npos into the end of the
  // path.
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view component = path.substr(at, slash - at);
    if (!component.empty()) {
      // Adds a separator only between components; for the first one, a leading "/" is already in
      // key.
      if (!key.empty() && key.back() != '/') key.push_back('/');
      key.append(component);
    }
    at = slash + 1;
  }
  return key;
}

std::expected<ArchiveHandle, std::error_code> open_archive(Archives& archives, std::string_view path) {
  std::string key = archive_key(path);
  {
    auto map = archives.map_.lock();
    if (auto found = map->find(key); found != map->end()) return found->second;
  }
  // Opened outside the lock, so a concurrent open of the same key may also succeed;
  // insert_or_assign keeps whichever comes last.
  auto file = PositionalFile::open(std::string(path));
  if (!file) return std::unexpected(file.error());
  auto length = (*file)->length();
  if (!length) return std::unexpected(length.error());
  KLOG(debug, kPacksTarget, "pack opened", {"pack", path}, {"bytes", *length});
  // The length is measured once here; later changes to the file are not seen by cached handles.
  ArchiveHandle handle{std::move(*file), *length};
  archives.map_.lock()->insert_or_assign(std::move(key), handle);
  return handle;
}

std::expected<std::string, std::error_code> read_range(const ArchiveHandle& handle, std::uint64_t start,
                                                       std::uint64_t count) {
  // Rejects counts that no std::string can hold before anything is allocated.
  if (count > std::string().max_size()) return std::unexpected(std::make_error_code(std::errc::value_too_large));
  std::string bytes(static_cast<std::size_t>(count), '\0');
  auto read = handle.file->read_exact(start, std::as_writable_bytes(std::span(bytes)));
  if (!read) return std::unexpected(read.error());
  return bytes;
}

std::expected<std::shared_ptr<const PackReader>, std::string> tile_reader(Readers& readers, std::string_view path) {
  std::string key = archive_key(path);
  {
    auto map = readers.map_.lock();
    if (auto found = map->find(key); found != map->end()) return found->second;
  }
  // A failed open is not cached, so the next call tries again.
  auto reader = PackReader::open(std::filesystem::path(std::string(path)));
  if (!reader) {
    KLOG(warn, kTilesTarget, "pack will not open for tiles", {"pack", path}, {"error", reader.error()});
    return std::unexpected(reader.error());
  }
  KLOG(debug, kTilesTarget, "pack mapped for tile reads", {"pack", path});
  readers.map_.lock()->insert_or_assign(std::move(key), *reader);
  return *reader;
}

std::shared_ptr<const PackReader> open_tile_reader(Readers& readers, std::string_view path) {
  auto map = readers.map_.lock();
  // Only looks up; a path that was never opened through tile_reader gives null.
  const auto found = map->find(archive_key(path));
  return found == map->end() ? nullptr : found->second;
}

std::expected<std::optional<std::string>, TileError> read_tile(Readers& readers, std::string_view path, std::uint8_t z,
                                                               std::uint32_t x, std::uint32_t y) {
  // A bad coordinate fails before any pack is opened or cached.
  if (!pmtiles::is_valid_tile(z, x, y)) return std::unexpected(TileError::bad_coordinate);
  auto reader = tile_reader(readers, path);
  if (!reader) return std::unexpected(TileError::no_archive);
  auto tile = (*reader)->tile(z, x, y);
  if (!tile) {
    KLOG(warn, kTilesTarget, "tile read failed", {"pack", path}, {"z", z}, {"x", x}, {"y", y}, {"error", tile.error()});
    return std::unexpected(TileError::read_failed);
  }
  // An empty optional here means the pack has no tile at z/x/y, which is not an error.
  return std::move(*tile);
}

}  // namespace korvane::app::map
