/*
 * Tests the functions that turn PMTiles packs and remote tile settings into MapSourceDto
 * descriptions. region_pack_source merges several packs into one pmtiles source, and
 * overview_source describes a world overview pack. streamed_tiles_source describes online tiles,
 * which merge_region_packs then overlays with a region description. join_attributions builds the
 * shared credit line. Packs are written into a TempFolder with write_pack, and LogCapture checks
 * what was logged.
 */
#include <gtest/gtest.h>

#include "app/map/local_sources.hpp"
#include "map_source_support.hpp"

namespace korvane::app::map {
namespace {

using testing::LogCapture;
using testing::PackSpec;
using testing::TempFolder;
using testing::write_file;
using testing::write_pack;

// Writes one default pack per name and returns the paths in the order of the names.
std::vector<std::filesystem::path> write_packs(const TempFolder& folder, const std::vector<std::string>& names) {
  std::vector<std::filesystem::path> paths;
  for (const auto& name : names) {
    paths.push_back(folder / (name + ".pmtiles"));
    write_pack(paths.back());
  }
  return paths;
}

TEST(RegionPackSource, NamesTheFirstThreePacksAndCountsTheRest) {
  TempFolder folder;
  const auto paths = write_packs(folder, {"a", "b", "c", "d", "e"});
  // The first three file stems are joined with ", ", and the remaining count is added as " +N":
  // five packs give "+2".
  EXPECT_EQ(region_pack_source(paths)->name, "a, b, c +2");
  EXPECT_EQ(region_pack_source(std::span(paths).first(4))->name, "a, b, c +1");
  EXPECT_EQ(region_pack_source(std::span(paths).first(3))->name, "a, b, c");
  // An empty list gives no source.
  EXPECT_FALSE(region_pack_source({}));

  write_file(folder / "broken.pmtiles", "no pack");
  const std::filesystem::path unreadable[] = {folder / "broken.pmtiles", folder / "absent.pmtiles"};
  // So does a list where every path fails, here one non-archive file and one missing file.
  EXPECT_FALSE(region_pack_source(unreadable));
}

TEST(RegionPackSource, CombinesZoomsBoundsCentreAndAttributions) {
  TempFolder folder;
  LogCapture log;
  write_pack(folder / "x.y.pmtiles", {.min_zoom = 0, .max_zoom = 10, .bounds = std::array{5.0, 45.0, 8.0, 47.0},
                                      .center = std::array{6.5, 46.0, 8.0},
                                      .metadata = R"({"name":"Other","attribution":" © Alps "})"});
  // This pack claims a top zoom of 0, below its lowest zoom of 5.
  write_pack(folder / "flat.pmtiles", {.min_zoom = 5, .max_zoom = 0, .metadata = R"({"attribution":"© Alps"})"});
  write_pack(folder / "plain.pmtiles", {.min_zoom = 3, .max_zoom = 14, .bounds = std::array{7.0, 44.0, 9.0, 46.5}});

  const std::filesystem::path one[] = {folder / "x.y.pmtiles"};
  const auto single = region_pack_source(one);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->name, "x.y");  // from the file name, not the metadata
  EXPECT_EQ(single->center, (std::array{6.5, 46.0, 8.0}));
  // The metadata attribution " © Alps " comes back as "© Alps".
  EXPECT_EQ(single->packs[0].attribution, "© Alps");  // metadata attributions arrive trimmed

  const std::filesystem::path all[] = {folder / "x.y.pmtiles", folder / "flat.pmtiles", folder / "plain.pmtiles"};
  const auto region = region_pack_source(all);
  ASSERT_TRUE(region);
  EXPECT_EQ(region->kind, "pmtiles");
  EXPECT_EQ(region->schema, "openmaptiles");
  // The lowest of 0, 5 and 3 is 0.
  EXPECT_EQ(region->min_zoom, 0);
  // The top zooms are 10, 0 taken as 15, and 14, so the highest is 15.
  EXPECT_EQ(region->max_zoom, 15);  // the pack claiming top zoom 0 counts as 15
  // The union of the two packs with bounds is west min(5,7)=5, south min(45,44)=44, east
  // max(8,9)=9 and north max(47,46.5)=47. flat.pmtiles has no bounds and does not widen them.
  EXPECT_EQ(region->bounds, (std::array{5.0, 44.0, 9.0, 47.0}));
  // The single pack kept its centre, but the merged region of three has none.
  EXPECT_EQ(region->center, std::nullopt);
  // The two "© Alps" credits collapse into one. The OpenMapTiles credit also appears, with
  // plain.pmtiles having no metadata.
  EXPECT_EQ(region->attribution, "© Alps · © OpenMapTiles © OpenStreetMap contributors");
  EXPECT_EQ(region->tile_size, 512u);
  EXPECT_EQ(region->glyphs, "/glyphs/{fontstack}/{range}.pbf");
  EXPECT_EQ(region->packs[1].max_zoom, 15);
  // The log shows flat's zoom range after correction, 5-15.
  EXPECT_EQ(log.count({"INFO", "map source: region pack", "pack=\"flat\"", "zooms=\"5-15\""}), 1u);
}

// Unlike region packs, a top zoom of 0 stays 0 here. Bounds and centre are dropped even when the
// header has them, and the name, schema and attribution are fixed values.
TEST(OverviewSource, KeepsTheHeaderZoomsAndDropsPosition) {
  TempFolder folder;
  LogCapture log;
  write_pack(folder / "world-overview-1.pmtiles",
             {.max_zoom = 0, .bounds = std::array{-180.0, -85.0, 180.0, 85.0}, .center = std::array{0.0, 1.0, 2.0}});
  const auto overview = overview_source(folder / "world-overview-1.pmtiles");
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->name, "World overview");
  EXPECT_EQ(overview->schema, "protomaps");
  EXPECT_EQ(overview->max_zoom, 0);
  EXPECT_EQ(overview->bounds, std::nullopt);
  EXPECT_EQ(overview->center, std::nullopt);
  EXPECT_EQ(overview->attribution, "© Protomaps © OpenStreetMap contributors");

  write_file(folder / "world-overview-2.pmtiles", "torn");
  // A torn file gives no source and one warning.
  EXPECT_FALSE(overview_source(folder / "world-overview-2.pmtiles"));
  EXPECT_EQ(log.count({"WARN", "world overview pack unreadable, not drawn"}), 1u);
}

TEST(StreamedSource, MergesRegionPacksOverStreamedTiles) {
  const RemoteTiles tiles{.tiles = {"https://a/{z}/{x}/{y}", "https://b/{z}/{x}/{y}"},
                          .schema = "openmaptiles",
                          .min_zoom = 2,
                          .tile_size = 256,
                          .attribution = "© OpenMapTiles © OpenStreetMap contributors"};
  auto streamed = streamed_tiles_source(tiles);
  EXPECT_EQ(streamed.kind, "xyz");
  EXPECT_EQ(streamed.name, "Online map");
  // With no top zoom given in RemoteTiles here, the description uses 15.
  EXPECT_EQ(streamed.max_zoom, 15);

  MapSourceDto region = placeholder_source();
  // The placeholder has no packs, so the merge leaves the streamed source as it was.
  merge_region_packs(streamed, region);  // no packs: unchanged
  EXPECT_EQ(streamed.kind, "xyz");

  region.kind = "pmtiles";
  region.name = "alps";
  region.min_zoom = 0;
  region.max_zoom = 18;
  region.bounds = std::array{1.0, 2.0, 3.0, 4.0};
  region.attribution = " © OpenMapTiles © OpenStreetMap contributors ";
  region.packs.push_back(PackDto{.name = "alps"});
  // The merge takes kind "hybrid", the name, the bounds and the packs from the region. The
  // streamed schema, zooms, tile size and tile URLs are kept, and the region's 0–18 zooms are not
  // used. The attribution arrives trimmed and counted once.
  merge_region_packs(streamed, region);
  EXPECT_EQ(streamed.kind, "hybrid");
  EXPECT_EQ(streamed.name, "alps");
  EXPECT_EQ(streamed.bounds, region.bounds);
  EXPECT_EQ(streamed.packs.size(), 1u);
  EXPECT_EQ(streamed.schema, "openmaptiles");
  EXPECT_EQ(streamed.min_zoom, 2);
  EXPECT_EQ(streamed.max_zoom, 15);
  EXPECT_EQ(streamed.tile_size, 256u);
  EXPECT_EQ(streamed.tiles.size(), 2u);
  EXPECT_EQ(streamed.attribution, "© OpenMapTiles © OpenStreetMap contributors");
}

TEST(StreamedSource, JoinsAttributionsOnceEach) {
  const std::vector<std::string> texts{" a ", "", "a", "b", "  ", "b "};
  // Each text is trimmed and empty ones are dropped. Repeats are kept once in their first
  // position, and the rest are joined with " · ".
  EXPECT_EQ(join_attributions(texts), "a · b");
}

}  // namespace
}  // namespace korvane::app::map
