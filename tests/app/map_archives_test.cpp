/*
 * Tests opening PMTiles map packs. archive_key normalises a path so differently written paths
 * share one entry. Archives opens each file once and reads byte ranges from it. Readers maps a
 * pack for tile reads and sorts failures into bad coordinates, packs that will not open and tiles
 * that will not decode. Both tables are also checked to hold one entry when eight threads ask at
 * once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/map/archives.hpp"
#include "map_archive_builder.hpp"

namespace korvane::app::map {
namespace {

using testing::ArchiveBuilder;
using testing::LogCapture;
using testing::TempFolder;
using testing::write_file;

TEST(ArchiveKey, IgnoresRepeatedSeparatorsButNotCase) {
  // Repeated and trailing slashes are dropped, yet relative and absolute paths and letter case
  // stay distinct.
  EXPECT_EQ(archive_key("/a//b/c.pmtiles"), archive_key("/a/b/c.pmtiles"));
  EXPECT_EQ(archive_key("/a/b/c.pmtiles/"), archive_key("/a/b/c.pmtiles"));
  EXPECT_EQ(archive_key("a/b.pmtiles"), "a/b.pmtiles");
  EXPECT_NE(archive_key("/a/B.pmtiles"), archive_key("/a/b.pmtiles"));
  EXPECT_NE(archive_key("/a/b.pmtiles"), archive_key("a/b.pmtiles"));
  // A backslash is an ordinary file-name character here.
  EXPECT_NE(archive_key("/a\\b.pmtiles"), archive_key("/a/b.pmtiles"));
}

class PackArchives : public ::testing::Test {
 protected:
  PackArchives() {
    ArchiveBuilder b;
    // Tiles are stored gzipped (code 2), so tile reads must decompress.
    b.tile_compression = 2;
    b.add(14, 8508, 5489, "city tile");
    write_file(city_, b.build());
  }
  // Members are built in declaration order, so folder_ exists before city_ takes its path and log_
  // is installed before any test opens a pack.
  TempFolder folder_;
  std::string city_ = (folder_ / "city.pmtiles").string();
  LogCapture log_;
};

TEST_F(PackArchives, OpensEachPathOnceAndReadsRanges) {
  Archives archives;
  const auto first = open_archive(archives, city_);
  ASSERT_TRUE(first);
  EXPECT_EQ(log_.count({"DEBUG", "korvane_app::packs", "pack opened", "bytes="}), 1u);
  // The doubled slash gives the same key, so the second open reuses the entry and logs nothing.
  const std::string doubled = (folder_.path().string() + "//city.pmtiles");
  const auto second = open_archive(archives, doubled);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->file, first->file);
  EXPECT_EQ(log_.count({"pack opened"}), 1u);
  EXPECT_EQ(archives.size(), 1u);

  // An archive starts with the seven-byte PMTiles magic.
  EXPECT_EQ(read_range(*first, 0, 7), "PMTiles");
  EXPECT_EQ(read_range(*first, first->length - 1, 1)->size(), 1u);
  // Cutting one byte off the file after opening makes the last byte unreadable, so range reads see
  // the file as it is now.
  std::filesystem::resize_file(city_, first->length - 1);
  const auto cut = read_range(*first, first->length - 1, 1);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "pack ended early");

  EXPECT_FALSE(open_archive(archives, (folder_ / "missing.pmtiles").string()));
  // A failed open leaves no entry behind.
  EXPECT_EQ(archives.size(), 1u);
}

TEST_F(PackArchives, ReadsTilesAndSortsOutFailures) {
  Readers readers;
  EXPECT_EQ(read_tile(readers, city_, 14, 8508, 5489).value(), "city tile");
  EXPECT_EQ(log_.count({"DEBUG", "korvane_app::tiles", "pack mapped for tile reads"}), 1u);
  // A coordinate with no tile gives an empty value rather than an error.
  EXPECT_EQ(read_tile(readers, city_, 14, 8508, 5490).value(), std::nullopt);
  EXPECT_EQ(log_.count({"pack mapped for tile reads"}), 1u);

  const std::string missing = (folder_ / "missing.pmtiles").string();
  // z=32 is out of range, and at z=3 x must be below 2^3 = 8; both are refused before the file is
  // touched, so nothing about the missing pack is logged.
  EXPECT_EQ(read_tile(readers, missing, 32, 0, 0).error(), TileError::bad_coordinate);
  EXPECT_EQ(read_tile(readers, missing, 3, 8, 0).error(), TileError::bad_coordinate);
  EXPECT_EQ(log_.count({"missing.pmtiles"}), 0u);

  const std::string bogus = (folder_ / "bogus.pmtiles").string();
  write_file(bogus, std::string(1000, 'x'));
  // A pack that fails to open is not kept, so each request tries again and warns again, and
  // readers holds only the city pack.
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(read_tile(readers, bogus, 1, 0, 0).error(), TileError::no_archive);
  EXPECT_EQ(log_.count({"WARN", "pack will not open for tiles", "bogus.pmtiles"}), 2u);
  EXPECT_EQ(readers.size(), 1u);

  ArchiveBuilder brotli;
  // Code 3 is neither plain nor gzip; the builder stores the tile plain, and the read fails with a
  // warning naming the tile.
  brotli.tile_compression = 3;
  brotli.add(1, 0, 0, "x");
  const std::string brotli_path = (folder_ / "brotli.pmtiles").string();
  write_file(brotli_path, brotli.build());
  EXPECT_EQ(read_tile(readers, brotli_path, 1, 0, 0).error(), TileError::read_failed);
  EXPECT_EQ(log_.count({"WARN", "tile read failed", "z=1", "x=0", "y=0"}), 1u);
}

TEST_F(PackArchives, ConcurrentFirstRequestsLeaveOneEntry) {
  Readers readers;
  Archives archives;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  // Each thread makes a first request to both tables at once; value_or turns an error into a miss,
  // so it counts as a failure too.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      if (read_tile(readers, city_, 14, 8508, 5489).value_or(std::nullopt) != "city tile") ++failures;
      if (!open_archive(archives, city_)) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(readers.size(), 1u);
  EXPECT_EQ(archives.size(), 1u);
}

}  // namespace
}  // namespace korvane::app::map
