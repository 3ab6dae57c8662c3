/*
 * Reads, writes and searches a pack directory stored as columns of varints. decode_directory pulls
 * every value through one VarintReader cursor in a fixed order (entry count, then all tile-id
 * deltas, all run lengths, all lengths, all offsets), so each column is read only after the one
 * before it. encode_directory writes the same order. find_entry binary-searches the rising tile
 * ids the decoder enforces. Any bad value ends decoding with a message instead of a partial
 * directory.
 */
#include "app/map/pmtiles/directory.hpp"

#include <limits>

#include <fmt/format.h>

namespace korvane::app::map::pmtiles {
namespace {

// A varint never takes more than 10 bytes for a 64-bit value.
constexpr std::size_t kMaxVarintBytes = 10;
// Each entry needs at least one byte in each of its four columns.
constexpr std::size_t kMinBytesPerEntry = 4;

// A forward-only cursor over a byte view that it does not own, so the bytes must outlive the
// reader; at_ never passes the end of the view.
class VarintReader {
 public:
  explicit VarintReader(std::string_view bytes) : bytes_(bytes) {}

  // Little-endian base 128: each byte gives its low 7 bits, lowest group first, and a clear top
  // bit ends the number. For example, the bytes 0xAC 0x02 give 0x2C | (2 << 7) = 300.
  std::expected<std::uint64_t, std::string> next() {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
      if (at_ >= bytes_.size()) return std::unexpected(std::string("directory ends inside a number"));
      const auto byte = static_cast<std::uint8_t>(bytes_[at_++]);
      const std::uint64_t bits = byte & 0x7F;
      // The tenth byte lands at bit 63, so only 0 or 1 fits there; a larger value would lose bits
      // in the shift.
      if (i == kMaxVarintBytes - 1 && bits > 1) return std::unexpected(std::string("directory number exceeds 64 bits"));
      value |= bits << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    // Reached only when all ten bytes carried the continuation bit.
    return std::unexpected(std::string("directory number exceeds 64 bits"));
  }

  std::size_t remaining() const { return bytes_.size() - at_; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// The inverse of VarintReader::next: 300 becomes 0xAC then 0x02, and zero becomes the single byte
// 0x00.
void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

}  // namespace

std::expected<Directory, std::string> decode_directory(std::string_view bytes) {
  VarintReader in(bytes);
  auto count = in.next();
  if (!count) return std::unexpected(count.error());
  // This bound is checked before allocating, so a huge claimed count never allocates; with 10
  // bytes left, at most 2 entries can be real.
  if (*count > in.remaining() / kMinBytesPerEntry)
    return std::unexpected(fmt::format("directory claims {} entries in {} bytes", *count, bytes.size()));

  Directory entries(static_cast<std::size_t>(*count));
  std::uint64_t last_id = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto delta = in.next();
    if (!delta) return std::unexpected(delta.error());
    // Only the first delta may be zero (tile id 0); a later zero would repeat an id and break the
    // strict rise that find_entry's search needs.
    if (i > 0 && *delta == 0) return std::unexpected(std::string("directory tile ids do not rise"));
    if (*delta > std::numeric_limits<std::uint64_t>::max() - last_id)
      return std::unexpected(std::string("directory tile id overflows"));
    last_id += *delta;
    entries[i].tile_id = last_id;
  }
  for (auto& entry : entries) {
    auto run = in.next();
    if (!run) return std::unexpected(run.error());
    // Entry keeps run lengths and lengths in 32 bits, so larger values are refused rather than
    // truncated.
    if (*run > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(std::string("run length out of range"));
    entry.run_length = static_cast<std::uint32_t>(*run);
  }
  for (auto& entry : entries) {
    auto length = in.next();
    if (!length) return std::unexpected(length.error());
    if (*length > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(std::string("entry length out of range"));
    entry.length = static_cast<std::uint32_t>(*length);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto offset = in.next();
    if (!offset) return std::unexpected(offset.error());
    // Offsets are stored plus one, which frees 0 to mean "contiguous"; a previous entry at 100
    // with length 20 gives 120. The first entry has nothing to follow, so its 0 is an error.
    if (*offset == 0 && i > 0) {
      // Zero means "right after the previous entry".
      const auto& previous = entries[i - 1];
      if (previous.offset > std::numeric_limits<std::uint64_t>::max() - previous.length)
        return std::unexpected(std::string("entry offset overflows"));
      entries[i].offset = previous.offset + previous.length;
    } else {
      if (*offset == 0) return std::unexpected(std::string("first entry has no offset"));
      entries[i].offset = *offset - 1;
    }
  }
  return entries;
}

std::string encode_directory(std::span<const Entry> entries) {
  std::string out;
  append_varint(out, entries.size());
  std::uint64_t last_id = 0;
  for (const auto& e : entries) {
    // Entries must already rise by tile id for these deltas to decode back.
    append_varint(out, e.tile_id - last_id);
    last_id = e.tile_id;
  }
  for (const auto& e : entries) append_varint(out, e.run_length);
  for (const auto& e : entries) append_varint(out, e.length);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Writes the compact 0 exactly when decode_directory would rebuild the same offset from the
    // previous entry; otherwise it writes offset + 1.
    const bool follows = i > 0 && entries[i].offset == entries[i - 1].offset + entries[i - 1].length;
    append_varint(out, follows ? 0 : entries[i].offset + 1);
  }
  return out;
}

std::optional<Entry> find_entry(std::span<const Entry> entries, std::uint64_t tile_id) {
  // Last entry whose tile id is not above the one asked for.
  std::size_t low = 0;
  std::size_t high = entries.size();
  // An upper-bound search: low ends at the first entry whose id is above the one asked for. With
  // ids 0, 10, 20 and a request for 15, low ends at 2 and the candidate is id 10.
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (entries[mid].tile_id <= tile_id)
      low = mid + 1;
    else
      high = mid;
  }
  // The list is empty, or every entry starts above the id.
  if (low == 0) return std::nullopt;
  const Entry& candidate = entries[low - 1];
  if (candidate.tile_id == tile_id) return candidate;
  if (candidate.run_length == 0) return candidate;  // a leaf directory starting below the id
  // A run covers tile_id through tile_id + run_length - 1, so id 10 with a run of 3 holds 10, 11
  // and 12 but not 13.
  if (tile_id - candidate.tile_id < candidate.run_length) return candidate;
  return std::nullopt;
}

}  // namespace korvane::app::map::pmtiles
