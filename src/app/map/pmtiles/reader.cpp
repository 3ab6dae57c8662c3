/*
 * Serves tiles from an archive behind a PositionalFile. open reads the header and the root
 * directory once. tile and tile_by_id then walk from the root through leaf directories, each step
 * choosing an entry with find_entry, until an entry with a run length leads to tile bytes. Every
 * read passes read_section's bounds check against the file length taken at open, and every
 * decompression has a size limit. Decoded leaves are cached by offset under a shared mutex, so
 * concurrent lookups share them.
 */
#include "app/map/pmtiles/reader.hpp"

#include <array>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "app/map/pmtiles/gzip.hpp"
#include "app/map/pmtiles/tile_id.hpp"

namespace korvane::app::map::pmtiles {
namespace {

// Maps the raw compression byte: none passes the bytes through, gzip inflates them up to `limit`,
// and every other value is refused with `what` in the message.
std::expected<std::string, std::string> decompress(std::string stored, std::uint8_t compression, std::size_t limit,
                                                   const char* what) {
  switch (static_cast<Compression>(compression)) {
    case Compression::none: return stored;
    case Compression::gzip: {
      auto plain = gunzip(stored, limit);
      if (!plain) return std::unexpected(fmt::format("{}: {}", what, describe(plain.error())));
      return std::move(*plain);
    }
    default: return std::unexpected(fmt::format("{}: compression {} is not supported", what, compression));
  }
}

}  // namespace

std::expected<std::shared_ptr<const ArchiveReader>, std::string> ArchiveReader::open(const std::filesystem::path& path) {
  auto file = PositionalFile::open(path);
  if (!file) return std::unexpected(file.error().message());
  return open(std::move(*file));
}

std::expected<std::shared_ptr<const ArchiveReader>, std::string> ArchiveReader::open(
    std::shared_ptr<const PositionalFile> file) {
  // The length is taken once; read_section checks every later range against this value.
  auto length = file->length();
  if (!length) return std::unexpected(length.error().message());
  std::array<std::byte, kHeaderBytes> raw{};
  if (auto read = file->read_exact(0, raw); !read) return std::unexpected("header: " + read.error().message());
  auto header = parse_header(raw);
  if (!header) return std::unexpected(header.error().message());

  std::shared_ptr<ArchiveReader> reader(new ArchiveReader(std::move(file), *length, *header));
  // The root is read with base 0 because its offset counts from the start of the file.
  auto root = reader->read_directory(0, header->root_dir_offset, header->root_dir_length);
  if (!root) return std::unexpected("root directory: " + root.error());
  reader->root_ = std::move(*root);
  return reader;
}

std::expected<std::string, std::string> ArchiveReader::read_section(std::uint64_t base, std::uint64_t offset,
                                                                    std::uint64_t length, std::size_t max_length,
                                                                    const char* what) const {
  // The caller's limit is checked before allocating, so a huge stored length never allocates.
  if (length > max_length) return std::unexpected(fmt::format("{} of {} bytes exceeds the limit", what, length));
  // No sum can overflow: base + offset is formed only after it is known to fit, and the length is
  // compared with the space left. For example, with a 1000-byte file, base 900, offset 50 and
  // length 60, only 50 bytes remain, so the read is refused.
  if (base > std::numeric_limits<std::uint64_t>::max() - offset || base + offset > file_length_ ||
      length > file_length_ - (base + offset))
    return std::unexpected(fmt::format("{} at {}+{} lies past the end of the file", what, base + offset, length));
  std::string bytes(static_cast<std::size_t>(length), '\0');
  auto read = file_->read_exact(base + offset, std::as_writable_bytes(std::span(bytes)));
  if (!read) return std::unexpected(fmt::format("{}: {}", what, read.error().message()));
  return bytes;
}

std::expected<Directory, std::string> ArchiveReader::read_directory(std::uint64_t base, std::uint64_t offset,
                                                                    std::uint64_t length) const {
  auto stored = read_section(base, offset, length, kMaxDirectoryBytes, "directory");
  if (!stored) return std::unexpected(stored.error());
  // The same directory limit bounds the stored bytes and the decompressed bytes.
  auto plain = decompress(std::move(*stored), header_.internal_compression, kMaxDirectoryBytes, "directory");
  if (!plain) return std::unexpected(plain.error());
  return decode_directory(*plain);
}

std::expected<std::shared_ptr<const Directory>, std::string> ArchiveReader::leaf_directory(const Entry& entry) const {
  {
    // A hit is answered under the shared lock alone. On a miss, decoding runs with no lock held,
    // so two threads may decode the same leaf.
    std::shared_lock lock(leaves_lock_);
    if (auto found = leaves_.find(entry.offset); found != leaves_.end()) return found->second;
  }
  auto decoded = read_directory(header_.leaf_dirs_offset, entry.offset, entry.length);
  if (!decoded) return std::unexpected("leaf " + decoded.error());
  auto shared = std::make_shared<const Directory>(std::move(*decoded));
  std::unique_lock lock(leaves_lock_);
  // try_emplace keeps whichever copy was stored first, and both threads return that one.
  return leaves_.try_emplace(entry.offset, std::move(shared)).first->second;
}

std::expected<std::optional<std::string>, std::string> ArchiveReader::tile(std::uint8_t z, std::uint32_t x,
                                                                           std::uint32_t y) const {
  auto id = zxy_to_tile_id(z, x, y);
  if (!id) return std::unexpected(fmt::format("tile {}/{}/{} does not exist", z, x, y));
  return tile_by_id(*id);
}

std::expected<std::optional<std::string>, std::string> ArchiveReader::tile_by_id(std::uint64_t tile_id) const {
  const Directory* directory = &root_;
  std::shared_ptr<const Directory> leaf;  // keeps the current leaf alive
  // The depth bound stops leaf entries that lead back into each other. The root uses one level, so
  // at most kMaxDirectoryDepth - 1 leaf levels are followed.
  for (int depth = 0; depth < kMaxDirectoryDepth; ++depth) {
    auto entry = find_entry(*directory, tile_id);
    // A tile that no entry covers is absent, which gives an empty optional rather than an error.
    if (!entry) return std::nullopt;
    if (entry->run_length > 0) {
      auto stored = read_section(header_.tile_data_offset, entry->offset, entry->length, kMaxTileBytes, "tile");
      if (!stored) return std::unexpected(stored.error());
      auto plain = decompress(std::move(*stored), header_.tile_compression, kMaxTileBytes, "tile");
      if (!plain) return std::unexpected(plain.error());
      return std::optional<std::string>(std::move(*plain));
    }
    auto next = leaf_directory(*entry);
    if (!next) return std::unexpected(next.error());
    leaf = std::move(*next);
    // The current directory is either root_ or the leaf held by `leaf`, so it stays alive through
    // the next lookup.
    directory = leaf.get();
  }
  return std::unexpected(fmt::format("leaf directories nest deeper than {} levels", kMaxDirectoryDepth - 1));
}

// The shared lock lets this count be read while other threads use the cache.
std::size_t ArchiveReader::cached_leaf_count() const {
  std::shared_lock lock(leaves_lock_);
  return leaves_.size();
}

}  // namespace korvane::app::map::pmtiles
