// Reads the PMTiles fixtures made from the real OpenStreetMap extracts (tools/pmtiles-fixtures)
// and checks every tile against the listing written from the source MBTiles. Skipped when the
// build had no tilemaker to make them.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/map/pack_meta.hpp"
#include "app/map/pack_scheme.hpp"
#include "app/map/pmtiles/reader.hpp"
#include "support/required.hpp"

namespace korvane::app::map {
namespace {

namespace fs = std::filesystem;

// The archives and their .tiles.tsv listings are looked up in this folder.
const fs::path kFixtures = fs::path(KORVANE_BINARY_DIR) / "fixtures" / "pmtiles";

std::string missing_archives_text() {
  return "map fixtures in " + kFixtures.string() +
         " (the build makes them with tilemaker from the OpenStreetMap extracts in ../shared/data/osm)";
}

// One line of a listing gives a tile's coordinates, its byte length and the CRC-32 of its bytes.
struct ListedTile {
  unsigned z, x, y;
  std::size_t length;
  std::uint32_t crc;
};

// Reads whitespace-separated "z x y length crc" records. Reading stops at end of file or at the
// first record that does not parse. A missing listing gives an empty vector.
std::vector<ListedTile> listing_of(const fs::path& archive) {
  std::ifstream in(archive.string() + ".tiles.tsv");
  std::vector<ListedTile> tiles;
  ListedTile t{};
  while (in >> t.z >> t.x >> t.y >> t.length >> t.crc) tiles.push_back(t);
  return tiles;
}

std::vector<fs::path> fixtures() {
  std::vector<fs::path> archives;
  // The error_code overload makes a missing folder give an empty list instead of throwing. Sorting
  // keeps the archive order the same between runs.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kFixtures, error))
    if (entry.path().extension() == ".pmtiles") archives.push_back(entry.path());
  std::ranges::sort(archives);
  return archives;
}

// This is zlib's CRC-32 seeded with 0, the same value the listing's last column must hold for the
// comparisons to pass.
std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

TEST(PmtilesFixtures, EveryTileMatchesTheSource) {
  const auto archives = fixtures();
  KORVANE_REQUIRE(!archives.empty(), missing_archives_text());
  for (const auto& archive : archives) {
    const auto tiles = listing_of(archive);
    // More than 100 listed tiles are required, so an empty or cut-off listing fails instead of
    // checking nothing.
    ASSERT_GT(tiles.size(), 100u) << archive;
    const auto reader = pmtiles::ArchiveReader::open(archive);
    ASSERT_TRUE(reader) << archive << ": " << reader.error();
    for (const auto& t : tiles) {
      const auto tile = (*reader)->tile(static_cast<std::uint8_t>(t.z), t.x, t.y);
      // tile() returns a result holding an optional tile, and both the result and the tile must be
      // present.
      ASSERT_TRUE(tile && *tile) << archive << " " << t.z << "/" << t.x << "/" << t.y;
      EXPECT_EQ((*tile)->size(), t.length);
      EXPECT_EQ(crc_of(**tile), t.crc) << archive << " " << t.z << "/" << t.x << "/" << t.y;
    }
    // Beyond the area and above the top zoom there is nothing.
    EXPECT_EQ((*reader)->tile(14, 0, 0).value(), std::nullopt);
    EXPECT_EQ((*reader)->tile(15, 17000, 10000).value(), std::nullopt);

    const auto meta = read_pmtiles_metadata(archive);
    ASSERT_TRUE(meta) << archive;
    EXPECT_EQ(meta->name, "Tilemaker to OpenMapTiles schema");
    EXPECT_EQ(meta->attribution, "\xC2\xA9 OpenStreetMap contributors");
    EXPECT_EQ(meta->max_zoom, 14);
    // Bounds and centre must both have come from the header.
    EXPECT_TRUE(meta->bounds && meta->center) << archive;
  }
}

TEST(PmtilesFixtures, ServesTheFixturesThroughThePackScheme) {
  const auto archives = fixtures();
  KORVANE_REQUIRE(!archives.empty(), missing_archives_text());
  // The first callable gives kFixtures as the packs folder, and the second gives an empty
  // optional.
  PackService service(PackPlaces{[] { return std::optional(kFixtures); }, [] { return std::optional<std::string>(); }});
  for (const auto& archive : archives) {
    for (const auto& t : listing_of(archive)) {
      std::ostringstream path;
      // An absolute archive path makes this string begin with "//". For /b/x.pmtiles and tile
      // 3/4/5, it is "//b/x.pmtiles/3/4/5.mvt".
      path << "/" << archive.string() << "/" << t.z << "/" << t.x << "/" << t.y << ".mvt";
      // The leading slash of the absolute path must arrive encoded.
      auto response = serve_pack_request(service, PackRequest{"GET", "/%2F" + path.str().substr(2), {}});
      ASSERT_EQ(response.status, 200) << path.str();
      // Only the body's CRC is compared here, not its length.
      EXPECT_EQ(crc_of(response.body.drain().value()), t.crc);
    }
  }
}

}  // namespace
}  // namespace korvane::app::map
