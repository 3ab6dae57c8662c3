/*
 * Tests the archive-reading layer. This covers the tile id mapping between z/x/y and one integer,
 * directory encoding, decoding and lookup, and gzip inflation under a size limit. It also covers
 * ArchiveReader on archives made by ArchiveBuilder in several layouts, on damaged archives and
 * across threads. ArchiveReader::open reads the header and root directory; tile lookups may load
 * leaf directories, which are cached and counted by cached_leaf_count. The last test compares
 * tiles and metadata with the npm pmtiles reader run under node.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "app/map/pack_meta.hpp"
#include "app/map/pmtiles/directory.hpp"
#include "app/map/pmtiles/gzip.hpp"
#include "app/map/pmtiles/reader.hpp"
#include "app/map/pmtiles/tile_id.hpp"
#include "map_archive_builder.hpp"
#include "support/required.hpp"

namespace korvane::app::map::pmtiles {
namespace {

using testing::ArchiveBuilder;
using testing::TempFolder;
using testing::write_file;

TEST(PmtilesTileId, MatchesPublishedVectors) {
  struct Case {
    std::uint8_t z;
    std::uint32_t x, y;
    std::uint64_t id;
  };
  // The format's own examples, and far corners at zoom 26 as the npm reader computes them.
  const Case cases[] = {
      {0, 0, 0, 0},
      {1, 0, 0, 1},
      {1, 0, 1, 2},
      {1, 1, 1, 3},
      {1, 1, 0, 4},
      {2, 0, 0, 5},
      {12, 3423, 1763, 19078479},
      {14, 8508, 5489, 317591462},
      {20, 549755, 335812, 1301687933642},
      {26, 67108863, 0, 6004799503160660},
      {26, 0, 67108863, 3002399751580330},
      {26, 67108863, 67108863, 4503599627370495},
  };
  // Each vector is checked both ways: coordinate to id and id back to coordinate.
  for (const auto& c : cases) {
    EXPECT_EQ(zxy_to_tile_id(c.z, c.x, c.y), c.id) << int(c.z) << "/" << c.x << "/" << c.y;
    EXPECT_EQ(tile_id_to_zxy(c.id), (TileCoord{c.z, c.x, c.y})) << c.id;
  }
}

TEST(PmtilesTileId, ChecksCoordinatesAndCoversZoom31) {
  // At zoom 31 the largest x and y, 2^31 - 1, are accepted.
  EXPECT_TRUE(zxy_to_tile_id(31, 2147483647, 2147483647));
  EXPECT_EQ(tile_id_to_zxy(*zxy_to_tile_id(31, 2147483647, 5)), (TileCoord{31, 2147483647, 5}));
  EXPECT_FALSE(zxy_to_tile_id(32, 0, 0));
  // At zoom 3 an x or y of 8 is out of range.
  EXPECT_FALSE(zxy_to_tile_id(3, 8, 0));
  EXPECT_FALSE(zxy_to_tile_id(3, 0, 8));
  // An id far past the last zoom-31 id maps to no coordinate.
  EXPECT_FALSE(tile_id_to_zxy(*zxy_to_tile_id(31, 0, 0) + (std::uint64_t{1} << 62)));
  // Every id of the first zoom levels maps back to itself.
  for (std::uint64_t id = 0; id < 1365; ++id) {
    const auto c = tile_id_to_zxy(id);
    ASSERT_TRUE(c);
    EXPECT_EQ(zxy_to_tile_id(c->z, c->x, c->y), id);
  }
}

TEST(PmtilesDirectory, RoundTripsAndFindsRunsAndLeaves) {
  const Directory entries = {
      {5, 0, 10, 1},    // a tile
      {6, 10, 20, 3},   // ids 6..8 share one tile
      {20, 40, 7, 0},   // a leaf covering 20 and above
  };
  const auto decoded = decode_directory(encode_directory(entries));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, entries);

  // find_entry takes the last entry whose id is not above the wanted one. A tile entry matches
  // only inside its run, so 8 hits the run starting at 6 and 9 misses. A run length of 0 marks a
  // leaf, which matches every id from 20 up. An id before the first entry, or an empty directory,
  // finds nothing.
  EXPECT_FALSE(find_entry(entries, 4));
  EXPECT_EQ(find_entry(entries, 5)->offset, 0u);
  EXPECT_EQ(find_entry(entries, 8)->offset, 10u);
  EXPECT_FALSE(find_entry(entries, 9));
  EXPECT_EQ(find_entry(entries, 1000)->run_length, 0u);
  EXPECT_FALSE(find_entry(Directory{}, 0));
}

TEST(PmtilesDirectory, RefusesDamagedEncodings) {
  const std::pair<const char*, std::string> damaged[] = {
      {"empty", ""},
      {"count without entries", std::string("\x05", 1)},
      {"huge count", std::string("\xFF\xFF\xFF\xFF\x0F", 5)},
      {"number past 64 bits", std::string("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F\x01\x01\x01", 14)},
      {"ends inside a number", std::string("\x01\x00\x01\x01\x80", 5)},
      {"first offset zero", std::string("\x01\x00\x01\x01\x00", 5)},
      {"ids not rising", std::string("\x02\x01\x00\x01\x01\x01\x01\x01\x00", 9)},
  };
  // Every damaged form must fail to decode instead of giving entries.
  for (const auto& [what, bytes] : damaged) EXPECT_FALSE(decode_directory(bytes)) << what;
}

TEST(PmtilesGzip, InflatesWithinTheLimitOnly) {
  const std::string plain(100'000, 'a');
  const std::string packed = gzip(plain);
  // The limit is inclusive: exactly the plain size succeeds and one byte less gives too_large. Cut
  // or non-gzip input is corrupt, and an empty stream inflates with a limit of 0.
  EXPECT_EQ(gunzip(packed, plain.size()), plain);
  EXPECT_EQ(gunzip(packed, plain.size() - 1).error(), GzipError::too_large);
  EXPECT_EQ(gunzip(packed.substr(0, packed.size() / 2), 1 << 20).error(), GzipError::corrupt);
  EXPECT_EQ(gunzip("not gzip at all", 1 << 20).error(), GzipError::corrupt);
  EXPECT_EQ(gunzip(gzip(""), 0), "");

  std::string lying = packed;  // a trailer that states another size
  // Under the gzip standard the last four bytes of a member hold the uncompressed size, so
  // flipping one bit makes the trailer disagree with the inflated data.
  lying[lying.size() - 4] ^= 1;
  EXPECT_EQ(gunzip(lying, 1 << 20).error(), GzipError::corrupt);
  std::string huge_claim = gzip("abc");  // a trailer claiming far more than deflate can hold
  huge_claim[huge_claim.size() - 1] = '\x7F';
  EXPECT_EQ(gunzip(huge_claim, 1 << 20).error(), GzipError::corrupt);
}

// A stream of several members (as concatenated gzip files make) decodes to all of them, as the
// npm reader's decoder gives it; zero bytes after the last member are padding, other bytes are
// damage.
TEST(PmtilesGzip, InflatesEveryMemberWithinOneLimit) {
  const std::string hello = gzip("hello");
  const std::string world = gzip(" world");
  const struct {
    const char* what;
    std::string compressed;
    std::expected<std::string, GzipError> plain;
  } cases[] = {
      {"two members", hello + world, "hello world"},
      {"an empty member between", hello + gzip("") + world, "hello world"},
      {"zero padding", hello + std::string(8, '\0'), "hello"},
      {"trailing bytes", hello + "xyz", std::unexpected(GzipError::corrupt)},
      {"a second member cut short", hello + world.substr(0, 12), std::unexpected(GzipError::corrupt)},
      {"a lone magic byte", hello + "\x1f", std::unexpected(GzipError::corrupt)},
  };
  for (const auto& [what, compressed, plain] : cases) EXPECT_EQ(gunzip(compressed, 1 << 20), plain) << what;

  // The limit applies to the total across members: 100000 bytes fits and 99999 does not.
  const std::string halves = gzip(std::string(50'000, 'a')) + gzip(std::string(50'000, 'b'));
  EXPECT_EQ(gunzip(halves, 100'000).value().size(), 100'000u);
  EXPECT_EQ(gunzip(halves, 99'999).error(), GzipError::too_large);
}

class PmtilesReader : public ::testing::Test {
 protected:
  std::filesystem::path write(const ArchiveBuilder& builder, const std::string& name = "pack.pmtiles") {
    const auto path = folder_ / name;
    write_file(path, builder.build());
    return path;
  }
  TempFolder folder_;
};

TEST_F(PmtilesReader, ReadsEveryTileInEveryLayout) {
  // Twelve layouts: both internal and tile compression values 1 and 2, each with leaf sizes 0, 1
  // and 3.
  for (std::uint8_t internal : {1, 2}) {
    for (std::uint8_t tiles : {1, 2}) {
      for (std::size_t leaf_size : {0, 1, 3}) {
        ArchiveBuilder b;
        b.internal_compression = internal;
        b.tile_compression = tiles;
        b.leaf_size = leaf_size;
        for (std::uint32_t x = 0; x < 4; ++x)
          for (std::uint32_t y = 0; y < 4; ++y) b.add(2, x, y, "tile 2/" + std::to_string(x) + "/" + std::to_string(y));
        b.add(14, 8508, 5489, std::string(5000, 'v'));
        // The last argument is the run length; here the tile covers only its own id.
        b.add(0, 0, 0, "world", 1);
        const auto reader = ArchiveReader::open(write(b));
        ASSERT_TRUE(reader) << reader.error();
        const std::string layout = std::to_string(internal) + "/" + std::to_string(tiles) + "/" + std::to_string(leaf_size);
        EXPECT_EQ((*reader)->tile(2, 3, 1).value(), "tile 2/3/1") << layout;
        EXPECT_EQ((*reader)->tile(14, 8508, 5489).value(), std::string(5000, 'v')) << layout;
        EXPECT_EQ((*reader)->tile(0, 0, 0).value(), "world") << layout;
        // An absent tile is a successful lookup that holds no value, not an error.
        EXPECT_EQ((*reader)->tile(1, 0, 0).value(), std::nullopt) << layout;
        EXPECT_EQ((*reader)->tile(14, 8508, 5490).value(), std::nullopt) << layout;
      }
    }
  }
}

TEST_F(PmtilesReader, ServesRunsAndCachesLeaves) {
  ArchiveBuilder b;
  b.leaf_size = 1;
  b.add(3, 0, 0, "ocean", 20);  // twenty consecutive ids share one tile
  b.add(5, 1, 1, "land");
  const auto reader = ArchiveReader::open(write(b)).value();
  const auto first = *zxy_to_tile_id(3, 0, 0);
  // With a run of 20, the id at offset 19 is still in the run and the one at 20 is past it.
  EXPECT_EQ(reader->tile_by_id(first + 19).value(), "ocean");
  EXPECT_EQ(reader->tile_by_id(first + 20).value(), std::nullopt);
  EXPECT_EQ(reader->tile(5, 1, 1).value(), "land");
  EXPECT_EQ(reader->cached_leaf_count(), 2u);
  EXPECT_EQ(reader->tile(5, 1, 1).value(), "land");
  // A repeated lookup leaves the count unchanged, so the leaves are cached rather than loaded
  // again.
  EXPECT_EQ(reader->cached_leaf_count(), 2u);
}

TEST_F(PmtilesReader, RefusesUnsupportedTileCompression) {
  // These archives open, but reading a tile fails for each value other than the 1 and 2 used
  // above.
  for (std::uint8_t compression : {0, 3, 4, 9}) {
    ArchiveBuilder b;
    b.add(1, 1, 1, "x");
    b.tile_compression = compression;
    const auto reader = ArchiveReader::open(write(b)).value();
    EXPECT_FALSE(reader->tile(1, 1, 1)) << int(compression);
  }
}

// Damage applied to a good archive, each of which must give an error, never a crash.
TEST_F(PmtilesReader, TurnsDamageIntoErrors) {
  ArchiveBuilder good;
  good.leaf_size = 2;
  good.internal_compression = 2;
  good.tile_compression = 2;
  for (std::uint32_t x = 0; x < 8; ++x) good.add(3, x, 0, std::string(300, static_cast<char>('a' + x)));
  const std::string bytes = good.build();
  // The good archive's header is parsed once and then changed field by field for the cases.
  auto header = parse_header(std::span<const std::byte, kHeaderBytes>(
                                 reinterpret_cast<const std::byte*>(bytes.data()), kHeaderBytes))
                    .value();

  // Serializes the changed header in front of the untouched bytes that follow it.
  auto with_header = [&](auto change) {
    Header h = header;
    change(h);
    return serialize_header(h) + bytes.substr(kHeaderBytes);
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool opens;
  };
  // Damage to the header or root directory fails at open. Damage to leaves or tile data shows only
  // when tiles are read, so at least one of the eight tiles must fail.
  const Case cases[] = {
      {"wrong magic", "PMTilez" + bytes.substr(7), false},
      {"root past the end", with_header([](Header& h) { h.root_dir_offset = 1u << 30; }), false},
      {"root length overflows", with_header([](Header& h) { h.root_dir_length = ~std::uint64_t{0}; }), false},
      {"root too large", with_header([](Header& h) { h.root_dir_length = kMaxDirectoryBytes + 1; }), false},
      {"root not gzip", with_header([](Header& h) { h.root_dir_offset = h.tile_data_offset + 1; }), false},
      {"leaves past the end", with_header([](Header& h) { h.leaf_dirs_offset = ~std::uint64_t{0} - 10; }), true},
      {"tiles past the end", with_header([](Header& h) { h.tile_data_offset = h.tile_data_offset + 100000; }), true},
      {"internal brotli", with_header([](Header& h) { h.internal_compression = 3; }), false},
      {"tiles not gzip", with_header([](Header& h) { h.tile_data_offset -= 1; }), true},
      {"cut inside tile data", bytes.substr(0, bytes.size() - 200), true},
  };
  for (const auto& c : cases) {
    const auto path = folder_ / "damaged.pmtiles";
    write_file(path, c.bytes);
    const auto reader = ArchiveReader::open(path);
    ASSERT_EQ(bool(reader), c.opens) << c.what;
    if (!reader) continue;
    bool any_failed = false;
    for (std::uint32_t x = 0; x < 8; ++x) any_failed |= !(*reader)->tile(3, x, 0).has_value();
    EXPECT_TRUE(any_failed) << c.what;
  }
}

TEST_F(PmtilesReader, StopsAtNestedLeafLoops) {
  // A root whose only entry is a leaf that points at itself.
  const Directory loop = {{0, 0, 0, 0}};
  std::string leaf = encode_directory(loop);
  // The entry's length is part of its own encoding, so the leaf is encoded again with the length
  // set to its size, and once more with the final length.
  Directory fixed = {{0, 0, static_cast<std::uint32_t>(leaf.size()), 0}};
  leaf = encode_directory(fixed);
  fixed[0].length = static_cast<std::uint32_t>(leaf.size());
  leaf = encode_directory(fixed);
  Header h{};
  h.version = 3;
  h.internal_compression = 1;
  h.tile_compression = 1;
  // Root and leaf directories both start right after the header, so the leaf entry at offset 0
  // points back at the root's own bytes; the lookup must stop with an error that mentions
  // "deeper".
  h.root_dir_offset = kHeaderBytes;
  h.root_dir_length = leaf.size();
  h.leaf_dirs_offset = kHeaderBytes;
  h.tile_data_offset = kHeaderBytes;
  const auto path = folder_ / "loop.pmtiles";
  write_file(path, serialize_header(h) + leaf);
  const auto reader = ArchiveReader::open(path).value();
  const auto tile = reader->tile(0, 0, 0);
  ASSERT_FALSE(tile);
  EXPECT_NE(tile.error().find("deeper"), std::string::npos) << tile.error();
}

TEST_F(PmtilesReader, SurvivesAFileCutWhileOpen) {
  ArchiveBuilder b;
  b.leaf_size = 1;
  for (std::uint32_t x = 0; x < 4; ++x) b.add(2, x, 1, std::string(1000, 'm'));
  const auto path = write(b);
  const auto reader = ArchiveReader::open(path).value();
  // This read loads a leaf while the file is whole.
  ASSERT_TRUE(reader->tile(2, 0, 1).value());
  std::filesystem::resize_file(path, 300);
  // After the file is cut to 300 bytes, a tile behind another leaf comes back as an error, not a
  // crash.
  EXPECT_FALSE(reader->tile(2, 3, 1));
}

TEST_F(PmtilesReader, SharesOneReaderAcrossThreads) {
  ArchiveBuilder b;
  b.leaf_size = 4;
  b.tile_compression = 2;
  for (std::uint32_t x = 0; x < 16; ++x)
    for (std::uint32_t y = 0; y < 16; ++y) b.add(4, x, y, std::to_string(x * 16 + y));
  const auto reader = ArchiveReader::open(write(b)).value();
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (std::uint32_t x = 0; x < 16; ++x)
        for (std::uint32_t y = 0; y < 16; ++y)
          if (reader->tile(4, x, y).value_or(std::nullopt) != std::to_string(x * 16 + y)) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  // 256 tiles in leaves of 4 make 64 leaves; after the concurrent reads each one is cached once.
  EXPECT_EQ(reader->cached_leaf_count(), 64u);
}

// Output of a command, or nothing when it could not run or failed.
std::optional<std::string> command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  std::array<char, 4096> chunk{};
  for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) out.append(chunk.data(), n);
  // A non-zero exit status also counts as failure.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// Lower-case hex, two digits per byte, so binary tile bytes compare as text lines.
std::string hex_of(std::string_view bytes) {
  constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Directories, metadata and tiles stored as gzip streams of two members each: both readers
// give the same tiles and metadata.
TEST_F(PmtilesReader, ReadsMultiMemberStreamsAsTheNpmReaderDoes) {
  const std::filesystem::path npm_reader = KORVANE_SOURCE_DIR "/bench/map/npm_reader.mjs";
  KORVANE_REQUIRE(std::filesystem::exists(npm_reader.parent_path() / "node_modules/pmtiles/package.json"),
                  "the npm pmtiles reader in bench/map (scripts/setup installs it)");
  ArchiveBuilder b;
  b.internal_compression = 2;
  b.tile_compression = 2;
  b.gzip_members = 2;
  b.leaf_size = 2;
  b.header_fields.max_zoom = 3;  // the npm reader answers nothing above the header's zooms
  b.metadata = R"({"name":"Two members","attribution":"split in the middle"})";
  b.add(0, 0, 0, "hello world");
  b.add(3, 2, 5, std::string(3000, 'v') + std::string(3000, 'w'));
  b.add(3, 7, 7, "x");
  const auto path = write(b);
  // The coordinate list given to the script includes 3/1/1, which is not in the archive.
  write_file(folder_ / "tiles.txt", "0 0 0\n3 2 5\n3 7 7\n3 1 1\n");

  const auto reader = ArchiveReader::open(path);
  ASSERT_TRUE(reader) << reader.error();
  std::string ours;
  for (const auto [z, x, y] : {std::array{0u, 0u, 0u}, {3u, 2u, 5u}, {3u, 7u, 7u}, {3u, 1u, 1u}}) {
    const auto tile = (*reader)->tile(static_cast<std::uint8_t>(z), x, y);
    ASSERT_TRUE(tile) << tile.error();
    // Each line is the coordinate and then 200 with the tile bytes in hex, or 204 with nothing
    // after the status; the script's dump must print the same text.
    ours += std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) + (*tile ? " 200 " : " 204 ") +
            (*tile ? hex_of(**tile) : "") + "\n";
  }
  EXPECT_EQ((*reader)->tile(0, 0, 0).value(), "hello world");
  const auto meta = read_pmtiles_metadata(path);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->name, "Two members");
  EXPECT_EQ(meta->attribution, "split in the middle");

  const std::string node = "node '" + npm_reader.string() + "' ";
  EXPECT_EQ(command_output(node + "dump '" + path.string() + "' '" + (folder_ / "tiles.txt").string() + "'"), ours);
  // The script prints the raw metadata JSON followed by a newline.
  EXPECT_EQ(command_output(node + "metadata '" + path.string() + "'"), b.metadata + "\n");
}

}  // namespace
}  // namespace korvane::app::map::pmtiles
