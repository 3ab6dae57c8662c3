#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include "app/map/map_source.hpp"
#include "base/build_config.hpp"
#include "support/async_test.hpp"
#include "support/http_standin.hpp"
#include "map_source_support.hpp"

namespace korvane::app::map {
namespace {

using korvane::testing::HttpStandIn;
using korvane::testing::ScriptedResponse;
using testing::Environment;
using testing::LogCapture;
using testing::PackSpec;
using testing::TempFolder;
using testing::write_file;
using testing::write_pack;

namespace fs = std::filesystem;

// A valid document whose kind "custom" appears nowhere else, so a result of that kind shows the
// document was used.
constexpr std::string_view kDocument =
    R"({"kind":"custom","schema":"protomaps","min_zoom":1,"max_zoom":9,"tile_size":256,"attribution":"mine"})";

// An address on loopback where nothing listens.
std::string closed_template() {
  std::string url;
  {
    HttpStandIn gone;
    url = gone.url("/{z}/{x}/{y}.mvt");
  }
  return url;
}

class MapSourceResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(packs());
    env_.set("KORVANE_TILE_ENDPOINT", "");  // never the tile service this build may name
  }

  fs::path packs() const { return config_ / "packs"; }

  // Each call runs the resolution coroutine to completion on the one-thread pool, so the result
  // reflects the files and variables as they stand at that moment.
  MapSourceDto resolve(ProbeTimeouts timeouts = {}) {
    return korvane::testing::run_coroutine(
        resolve_map_source({.config_folder = config_.path(), .packs_folder = packs(), .pool = &pool_,
                            .probe_timeouts = timeouts}));
  }

  // Streamed tiles from the loopback tile service, whose tiles.json names `max_zoom`.
  void serve_tiles(int max_zoom) {
    tiles_.route("GET", "/tiles.json", ScriptedResponse{200, {}, R"({"maxzoom":)" + std::to_string(max_zoom) + "}"});
    env_.set("KORVANE_TILE_ENDPOINT", tiles_.url("/{z}/{x}/{y}.mvt"));
  }

  // A pack with this file name is offered as the overview named "World overview", with top zoom 6.
  void install_overview() { write_pack(packs() / "world-overview-2025-06.pmtiles", {.max_zoom = 6}); }

  Environment env_;
  TempFolder config_;
  HttpStandIn tiles_;
  asio::thread_pool pool_{1};
  LogCapture log_;
};

// With nothing configured, the placeholder carries the default glyphs path, max_zoom 18 and tile
// size 512, and one info line is logged.
TEST_F(MapSourceResolution, NothingToDrawGivesThePlaceholder) {
  const auto placeholder = resolve();
  std::string json;
  map_source_to_json(placeholder, json);
  EXPECT_EQ(json,
            R"({"kind":"placeholder","schema":"none","name":null,"packs":[],"archive":null,"tiles":[],)"
            R"("glyphs":"/glyphs/{fontstack}/{range}.pbf","sprite":null,"min_zoom":0,"max_zoom":18,"tile_size":512,)"
            R"("attribution":"","bounds":null,"center":null,"degraded":null,"overview":null})");
  EXPECT_EQ(log_.count({"INFO", "map source: placeholder, no pack found"}), 1u);

  if (base::build_config::tile_url.empty()) {
    env_.unset("KORVANE_TILE_ENDPOINT");  // no tile service configured: streamed tiles are off
    EXPECT_FALSE(resolve().degraded);
  }
  // A whitespace-only endpoint counts as off, so no error is recorded.
  env_.set("KORVANE_TILE_ENDPOINT", "   ");
  install_overview();
  const auto blank = resolve();
  EXPECT_EQ(blank.kind, "placeholder");
  EXPECT_FALSE(blank.degraded);
  EXPECT_FALSE(blank.overview);  // an overview is never offered with the placeholder
}

TEST_F(MapSourceResolution, UnreachableTileServiceDegradesTheLocalSources) {
  // An endpoint nobody answers gives a transient map_endpoint_invalid. Once a local pack exists it
  // is used, still marked degraded, and only then is the overview offered.
  env_.set("KORVANE_TILE_ENDPOINT", closed_template());
  install_overview();
  const auto offline = resolve();
  EXPECT_EQ(offline.kind, "placeholder");
  ASSERT_TRUE(offline.degraded);
  EXPECT_EQ(offline.degraded->kind, "map_endpoint_invalid");
  EXPECT_TRUE(offline.degraded->transient);
  EXPECT_FALSE(offline.overview);
  EXPECT_EQ(log_.count({"WARN", "tiles.json unreachable"}), 1u);

  write_pack(packs() / "alps.pmtiles");
  const auto local = resolve();
  EXPECT_EQ(local.kind, "pmtiles");
  ASSERT_TRUE(local.degraded);
  EXPECT_EQ(local.degraded->kind, "map_endpoint_invalid");
  ASSERT_TRUE(local.overview);
  EXPECT_EQ(local.overview->name, "World overview");
}

TEST_F(MapSourceResolution, StreamedTilesAloneOrWithRegionPacks) {
  serve_tiles(12);
  install_overview();
  const auto streamed = resolve();
  EXPECT_EQ(streamed.kind, "xyz");
  EXPECT_EQ(streamed.max_zoom, 12);
  EXPECT_EQ(streamed.tiles, std::vector<std::string>{tiles_.url("/{z}/{x}/{y}.mvt")});
  EXPECT_FALSE(streamed.degraded);
  ASSERT_TRUE(streamed.overview);
  EXPECT_EQ(log_.count({"INFO", "streamed tiles: top zoom from the server", "max_zoom=12"}), 1u);

  write_pack(packs() / "alps.pmtiles", {.metadata = R"({"attribution":"Alps"})"});
  write_pack(packs() / "bern.pmtiles");
  const auto hybrid = resolve();
  EXPECT_EQ(hybrid.kind, "hybrid");
  EXPECT_EQ(hybrid.packs.size(), 2u);
  EXPECT_EQ(hybrid.tiles.size(), 1u);
  EXPECT_EQ(hybrid.schema, "protomaps");
  // Credits are joined with " · " in order: the streamed protomaps default, the Alps pack's own
  // attribution, then a default credit for the pack whose metadata names none.
  EXPECT_EQ(hybrid.attribution,
            "© Protomaps © OpenStreetMap contributors · Alps · © OpenMapTiles © OpenStreetMap contributors");

  // A pack that becomes unreadable leaves the next answer.
  write_file(packs() / "alps.pmtiles", "torn");
  write_file(packs() / "bern.pmtiles", "torn");
  // Each resolve reads the packs folder again, so the torn files drop out and streamed tiles alone
  // remain.
  EXPECT_EQ(resolve().kind, "xyz");
}

TEST_F(MapSourceResolution, TopZoomInTheConfigurationMeansNoRequest) {
  env_.unset("KORVANE_TILE_ENDPOINT");
  write_file(config_ / "tiles.json",
             R"({"tiles":[")" + tiles_.url("/{z}/{x}/{y}.mvt") + R"("],"schema":"openmaptiles","max_zoom":14,"attribution":"  "})");
  const auto source = resolve();
  EXPECT_EQ(source.kind, "xyz");
  EXPECT_EQ(source.max_zoom, 14);
  EXPECT_EQ(source.schema, "openmaptiles");
  EXPECT_EQ(source.attribution, "© OpenMapTiles © OpenStreetMap contributors");
  EXPECT_TRUE(tiles_.requests().empty());
}

// The status code does not decide: a 404 carrying valid TileJSON still gives its zoom, while HTML
// or an out-of-range maxzoom falls back to 15. An answer slower than the 300 ms total also falls
// back to 15, and no row degrades the source.
TEST_F(MapSourceResolution, ProbeAnswersThatAreNotTileJsonKeepTopZoom15) {
  const struct {
    ScriptedResponse answer;
    int max_zoom;
    const char* log;
  } cases[] = {
      {{404, {}, "<html>not here</html>"}, 15, "tiles.json is not TileJSON"},
      {{404, {}, R"({"maxzoom":12})"}, 12, "streamed tiles: top zoom from the server"},
      {{200, {}, R"({"maxzoom":300})"}, 15, "tiles.json is not TileJSON"},
      {{200, {}, R"({"maxzoom":7})", std::chrono::milliseconds(1500)}, 15, "tiles.json slow, assuming a top zoom"},
  };
  for (const auto& c : cases) {
    HttpStandIn service;
    service.route("GET", "/v1/tiles.json", c.answer);
    env_.set("KORVANE_TILE_ENDPOINT", service.url("/v1/{z}/{x}/{y}.pbf"));
    log_.clear();
    const auto source = resolve({.connect = std::chrono::milliseconds(1000), .total = std::chrono::milliseconds(300)});
    EXPECT_EQ(source.kind, "xyz") << c.log;
    EXPECT_EQ(source.max_zoom, c.max_zoom) << c.log;
    EXPECT_FALSE(source.degraded) << c.log;
    EXPECT_EQ(log_.count({c.log}), 1u) << c.log;
    EXPECT_EQ(service.requests().size(), 1u);
  }
}

// An empty tiles list, reversed zooms, an unsupported size, a padded endpoint, or a schema
// variable in the wrong case or blank are endpoint errors. A tiles.json without tiles fails to
// parse and is a configuration error.
TEST_F(MapSourceResolution, TileConfigurationFaultsAreRecorded) {
  const struct {
    std::string tiles_json;
    const char* endpoint;  // KORVANE_TILE_ENDPOINT, or null
    const char* schema;    // KORVANE_TILE_SCHEMA, or null
    std::string_view degraded;
  } cases[] = {
      {R"({"tiles":[]})", nullptr, nullptr, "map_endpoint_invalid"},
      {R"({"schema":"protomaps"})", nullptr, nullptr, "map_config_invalid"},
      {R"({"tiles":["https://t/{z}/{x}/{y}"],"min_zoom":5,"max_zoom":4})", nullptr, nullptr, "map_endpoint_invalid"},
      {R"({"tiles":["https://t/{z}/{x}/{y}"],"tile_size":1024,"max_zoom":4})", nullptr, nullptr, "map_endpoint_invalid"},
      {"", " https://t/{z}/{x}/{y}", nullptr, "map_endpoint_invalid"},
      {"", "https://t/{z}/{x}/{y}", "OpenMapTiles", "map_endpoint_invalid"},
      {"", "https://t/{z}/{x}/{y}", "", "map_endpoint_invalid"},
  };
  for (const auto& c : cases) {
    write_file(config_ / "tiles.json", c.tiles_json);
    // An empty text means no file; removing it keeps the previous row's tiles.json from lingering.
    if (c.tiles_json.empty()) fs::remove(config_ / "tiles.json");
    c.endpoint ? env_.set("KORVANE_TILE_ENDPOINT", c.endpoint) : env_.unset("KORVANE_TILE_ENDPOINT");
    c.schema ? env_.set("KORVANE_TILE_SCHEMA", c.schema) : env_.unset("KORVANE_TILE_SCHEMA");
    const auto source = resolve();
    EXPECT_EQ(source.kind, "placeholder") << c.tiles_json;
    ASSERT_TRUE(source.degraded) << c.tiles_json;
    EXPECT_EQ(source.degraded->kind, c.degraded) << c.tiles_json << c.endpoint;
  }
  EXPECT_TRUE(tiles_.requests().empty());
}

// The variable names a missing file, yet map.json in the config folder still supplies the source
// and suppresses packs, overview and the tile probe. When the variable names a .pmtiles file, that
// pack alone is used, again without overview.
TEST_F(MapSourceResolution, MapSourceFileWinsOverEverythingElse) {
  install_overview();
  write_pack(packs() / "alps.pmtiles");
  serve_tiles(12);
  write_file(config_ / "map.json", std::string(kDocument));
  env_.set("KORVANE_MAP_SOURCE", (config_ / "absent.json").string());
  const auto source = resolve();
  EXPECT_EQ(source.kind, "custom");
  EXPECT_TRUE(source.packs.empty());
  EXPECT_FALSE(source.degraded);
  EXPECT_FALSE(source.overview);
  EXPECT_TRUE(tiles_.requests().empty());

  const fs::path pack = packs() / "alps.pmtiles";
  env_.set("KORVANE_MAP_SOURCE", pack.string());
  const auto from_pack = resolve();
  EXPECT_EQ(from_pack.kind, "pmtiles");
  EXPECT_EQ(from_pack.packs.size(), 1u);
  EXPECT_FALSE(from_pack.overview);
}

// With a broken tiles.json, a map.json holding an array and each unusable variable value, the
// result is a placeholder carrying one non-transient map_config_invalid.
TEST_F(MapSourceResolution, UnusableOverridesCarryOneConfigError) {
  write_file(config_ / "tiles.json", "{not json");
  write_file(config_ / "map.json", "[]");
  fs::create_directory(config_ / "folder.json");
  write_file(config_ / "upper.JSON", std::string(kDocument));
  write_file(config_ / ".json", std::string(kDocument));
  for (const std::string variable : {"absent.json", "folder.json", "upper.JSON", ".json"}) {
    env_.set("KORVANE_MAP_SOURCE", (config_ / variable).string());
    const auto source = resolve();
    EXPECT_EQ(source.kind, "placeholder") << variable;
    ASSERT_TRUE(source.degraded) << variable;
    EXPECT_EQ(source.degraded->kind, "map_config_invalid") << variable;
    EXPECT_FALSE(source.degraded->transient);
  }

  // A blank variable records nothing; map.json is still consulted.
  fs::remove(config_ / "tiles.json");
  env_.set("KORVANE_MAP_SOURCE", " ");
  // The "[]" map.json is still read and refused. Once it is gone, nothing is left to fail.
  EXPECT_EQ(resolve().degraded->kind, "map_config_invalid");
  fs::remove(config_ / "map.json");
  EXPECT_FALSE(resolve().degraded);
}

}  // namespace
}  // namespace korvane::app::map
