/*
 * Collects tiles by PMTiles tile id, and build() lays them out as header, root directory,
 * metadata, leaf directories and tile data. Each section's offset follows the one before it.
 * Directories and metadata use internal_compression and tiles use tile_compression. write_file
 * stores the result, TempFolder gives each test a folder removed on destruction, and LogCapture
 * collects log lines that tests then search.
 */
#pragma once

// Builds small PMTiles archives in memory for the map tests: chosen compressions, optional
// leaf directories, and direct access to the parts so damaged archives are easy to make.

#include <algorithm>
#include <cstdlib>
#include <span>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/map/pmtiles/directory.hpp"
#include "app/map/pmtiles/gzip.hpp"
#include "app/map/pmtiles/header.hpp"
#include "app/map/pmtiles/tile_id.hpp"

namespace korvane::app::map::testing {

struct ArchiveBuilder {
  // compress acts only on code 2 (gzip) and stores any other code unchanged, so an archive can
  // claim a codec whose bytes are plain.
  std::uint8_t internal_compression = 1;
  std::uint8_t tile_compression = 1;
  std::size_t leaf_size = 0;  // entries per leaf directory; 0 keeps every entry in the root
  std::string metadata = "{}";
  pmtiles::Header header_fields{};  // zooms, bounds and centre are copied from here
  // The map is ordered by id, so build emits entries in ascending tile id.
  std::map<std::uint64_t, std::pair<std::string, std::uint32_t>> tiles;  // id -> bytes, run length
  std::size_t gzip_members = 1;  // gzip streams of this many members, as concatenating files makes

  void add(std::uint8_t z, std::uint32_t x, std::uint32_t y, std::string bytes, std::uint32_t run = 1) {
    // Expects a coordinate that zxy_to_tile_id accepts, since its result is dereferenced directly.
    tiles[*pmtiles::zxy_to_tile_id(z, x, y)] = {std::move(bytes), run};
  }

  std::string compress(const std::string& plain, std::uint8_t compression) const {
    if (compression != 2) return plain;
    std::string members;
    // With 10 bytes in 3 members, piece is 4 and the members hold 4, 4 and 2 bytes. The +1 keeps
    // piece above zero, and members that start past the end gzip an empty string.
    const std::size_t piece = plain.size() / gzip_members + 1;
    for (std::size_t member = 0; member < gzip_members; ++member)
      members += pmtiles::gzip(std::string_view(plain).substr(std::min(plain.size(), member * piece), piece));
    return members;
  }

  std::string build() const {
    std::string data;
    std::vector<pmtiles::Entry> entries;
    for (const auto& [id, tile] : tiles) {
      const std::string stored = compress(tile.first, tile_compression);
      // Offsets are relative to the start of the tile data section, which is why the size of data
      // before appending gives them.
      entries.push_back({id, data.size(), static_cast<std::uint32_t>(stored.size()), tile.second});
      data += stored;
    }
    std::string root;
    std::string leaves;
    if (leaf_size == 0) {
      root = compress(pmtiles::encode_directory(entries), internal_compression);
    } else {
      std::vector<pmtiles::Entry> root_entries;
      // For example, 5 entries with leaf_size 2 make leaves of 2, 2 and 1 entries and a root of 3.
      for (std::size_t at = 0; at < entries.size(); at += leaf_size) {
        const std::size_t end = std::min(entries.size(), at + leaf_size);
        const std::string leaf = compress(
            pmtiles::encode_directory(std::span(entries).subspan(at, end - at)), internal_compression);
        // A root entry takes the first tile id of its leaf, its offset inside the leaf section,
        // and run length 0, which PMTiles readers take as a pointer to a leaf directory rather
        // than to a tile.
        root_entries.push_back({entries[at].tile_id, leaves.size(), static_cast<std::uint32_t>(leaf.size()), 0});
        leaves += leaf;
      }
      root = compress(pmtiles::encode_directory(root_entries), internal_compression);
    }
    const std::string meta = compress(metadata, internal_compression);

    // Starting from header_fields carries zooms, bounds and centre through; every layout field
    // below is overwritten.
    pmtiles::Header h = header_fields;
    h.version = 3;
    h.internal_compression = internal_compression;
    h.tile_compression = tile_compression;
    h.tile_type = 1;
    // The root follows the fixed-size header directly, and each later offset is the previous
    // offset plus its length, in the same order as the concatenation returned below.
    h.root_dir_offset = pmtiles::kHeaderBytes;
    h.root_dir_length = root.size();
    h.metadata_offset = h.root_dir_offset + root.size();
    h.metadata_length = meta.size();
    h.leaf_dirs_offset = h.metadata_offset + meta.size();
    h.leaf_dirs_length = leaves.size();
    h.tile_data_offset = h.leaf_dirs_offset + leaves.size();
    h.tile_data_length = data.size();
    // Each tile has one entry and one content here, so all three counts take the tile count.
    h.addressed_tiles = h.tile_entries = h.tile_contents = tiles.size();
    return pmtiles::serialize_header(h) + root + meta + leaves + data;
  }
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // Binary mode and truncation make the file hold exactly these bytes, even when an older, larger
  // file was there.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh, empty folder below the system's temporary folder, removed with the object.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-map-XXXXXX").string();
    // mkdtemp swaps the XXXXXX for unique characters and creates the folder, so two objects never
    // share one.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // Errors are ignored so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Copying is removed so each folder is deleted only once.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvane::app::map::testing

#include <mutex>

#include "base/log/log.hpp"

namespace korvane::app::map::testing {

// Captures every log line of the korvane_app targets for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    // Any sink installed before is removed first; the filter passes debug lines and above from
    // targets under korvane_app.
    base::log::uninstall();
    base::log::Config config{*base::log::Filter::parse("korvane_app=debug"), false};
    // The sink can be called from threads other than the test's, which is why every access to
    // lines_ takes mutex_.
    base::log::install(config, [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Destruction leaves no sink installed; the one from before is not restored.
  ~LogCapture() { base::log::uninstall(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines holding every one of the given fragments.
  std::size_t count(std::initializer_list<std::string_view> fragments) {
    std::lock_guard lock(mutex_);
    // A line counts only when it holds all the fragments; an empty list matches every line.
    return static_cast<std::size_t>(std::ranges::count_if(lines_, [&](const std::string& line) {
      return std::ranges::all_of(fragments, [&](std::string_view f) { return line.find(f) != std::string::npos; });
    }));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Returns a copy, so callers can read it while logging goes on.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace korvane::app::map::testing
