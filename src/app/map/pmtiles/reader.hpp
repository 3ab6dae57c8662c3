#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "app/map/pmtiles/directory.hpp"
#include "app/map/pmtiles/header.hpp"
#include "app/map/positional_file.hpp"

namespace korvane::app::map::pmtiles {

// Largest directory, stored or decoded, in bytes.
inline constexpr std::size_t kMaxDirectoryBytes = 32 * 1024 * 1024;
// Directories read to find one tile: the root and at most three levels of leaves.
inline constexpr int kMaxDirectoryDepth = 4;
// Largest tile, stored or decoded, in bytes.
inline constexpr std::size_t kMaxTileBytes = 16 * 1024 * 1024;

// A version 3 archive opened for tile reads. Every offset the archive names is checked against
// the file length measured at open; a damaged or shrunken file gives errors, never a crash.
// Immutable apart from its leaf-directory cache, so one reader serves any number of threads.
class ArchiveReader {
 public:
  // Reads the header and the root directory. The error text only reaches the log.
  static std::expected<std::shared_ptr<const ArchiveReader>, std::string> open(const std::filesystem::path& path);
  static std::expected<std::shared_ptr<const ArchiveReader>, std::string> open(
      std::shared_ptr<const PositionalFile> file);

  const Header& header() const { return header_; }

  // The decompressed tile, nothing when the archive has no tile there, or an error.
  std::expected<std::optional<std::string>, std::string> tile(std::uint8_t z, std::uint32_t x, std::uint32_t y) const;
  std::expected<std::optional<std::string>, std::string> tile_by_id(std::uint64_t tile_id) const;

  // Leaf directories decoded so far (tests).
  std::size_t cached_leaf_count() const;

 private:
  ArchiveReader(std::shared_ptr<const PositionalFile> file, std::uint64_t file_length, Header header)
      : file_(std::move(file)), file_length_(file_length), header_(header) {}

  std::expected<std::string, std::string> read_section(std::uint64_t base, std::uint64_t offset, std::uint64_t length,
                                                       std::size_t max_length, const char* what) const;
  std::expected<Directory, std::string> read_directory(std::uint64_t base, std::uint64_t offset,
                                                       std::uint64_t length) const;
  std::expected<std::shared_ptr<const Directory>, std::string> leaf_directory(const Entry& entry) const;

  std::shared_ptr<const PositionalFile> file_;
  std::uint64_t file_length_;
  Header header_;
  Directory root_;
  mutable std::shared_mutex leaves_lock_;
  mutable std::unordered_map<std::uint64_t, std::shared_ptr<const Directory>> leaves_;
};

}  // namespace korvane::app::map::pmtiles
