#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::app::map::pmtiles {

// One directory entry. A run length of 0 marks a leaf directory (offset and length within the
// leaf-directory section); otherwise the entry covers `run_length` consecutive tile ids that
// share one tile (offset and length within the tile-data section).
struct Entry {
  std::uint64_t tile_id = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t run_length = 0;
  bool operator==(const Entry&) const = default;
};

using Directory = std::vector<Entry>;

// Decodes an uncompressed directory: entry count, then tile-id deltas, run lengths, lengths and
// offsets, each a column of LEB128 varints. Every value is range-checked; tile ids must rise.
std::expected<Directory, std::string> decode_directory(std::string_view bytes);

// Encodes a directory in the same form (fixture writers and tests).
std::string encode_directory(std::span<const Entry> entries);

// The entry whose tile-id range holds `tile_id`, or the leaf directory that may hold it.
std::optional<Entry> find_entry(std::span<const Entry> entries, std::uint64_t tile_id);

}  // namespace korvane::app::map::pmtiles
