#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "app/map/pmtiles/reader.hpp"
#include "app/map/positional_file.hpp"
#include "base/poison_mutex.hpp"

namespace korvane::app::map {

// The key under which an archive path is kept: its components joined by single "/", so a
// doubled or trailing separator makes no difference while letter case does.
std::string archive_key(std::string_view path);

// An open pack file and its length when it was opened.
struct ArchiveHandle {
  std::shared_ptr<const PositionalFile> file;
  std::uint64_t length = 0;
};

// Pack files opened for byte-range requests; entries live for the whole run.
class Archives {
 public:
  Archives() : map_("archives lock") {}
  std::size_t size() { return map_.lock()->size(); }

 private:
  friend std::expected<ArchiveHandle, std::error_code> open_archive(Archives&, std::string_view);
  base::PoisonMutex<std::unordered_map<std::string, ArchiveHandle>> map_;
};

using PackReader = pmtiles::ArchiveReader;

// Packs opened for tile reads; entries live for the whole run.
class Readers {
 public:
  Readers() : map_("readers lock") {}
  std::size_t size() { return map_.lock()->size(); }

 private:
  friend std::expected<std::shared_ptr<const PackReader>, std::string> tile_reader(Readers&, std::string_view);
  friend std::shared_ptr<const PackReader> open_tile_reader(Readers&, std::string_view);
  base::PoisonMutex<std::unordered_map<std::string, std::shared_ptr<const PackReader>>> map_;
};

// The handle kept for the path, or the file opened and measured now (and then kept).
std::expected<ArchiveHandle, std::error_code> open_archive(Archives& archives, std::string_view path);

// Exactly `count` bytes from `start`; a file shorter than that fails with "pack ended early".
// Blocking: callers run it on the blocking pool.
std::expected<std::string, std::error_code> read_range(const ArchiveHandle& handle, std::uint64_t start,
                                                       std::uint64_t count);

// The reader kept for the path, or one opened now (and then kept). Failures are not kept.
std::expected<std::shared_ptr<const PackReader>, std::string> tile_reader(Readers& readers, std::string_view path);

// The reader kept for the path, or null; never opens anything.
std::shared_ptr<const PackReader> open_tile_reader(Readers& readers, std::string_view path);

enum class TileError { bad_coordinate, no_archive, read_failed };

// The decompressed tile at z/x/y, nothing when the pack has none there, or why it failed.
// The coordinate is checked before any file is touched. Blocking.
std::expected<std::optional<std::string>, TileError> read_tile(Readers& readers, std::string_view path, std::uint8_t z,
                                                               std::uint32_t x, std::uint32_t y);

}  // namespace korvane::app::map
