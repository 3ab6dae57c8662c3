/*
 * Checks that map_source_to_json writes a MapSourceDto as one JSON object with all its keys in a
 * fixed order, unset optionals as null and empty lists as []. Packs and errors are written as
 * nested objects, each with its own fixed key order.
 */
#include <gtest/gtest.h>

#include <limits>

#include "app/map/map_source_records.hpp"

namespace korvane::app::map {
namespace {

// Attribution was never set yet is written as "", not null, while name, archive, glyphs, sprite,
// bounds, center, degraded and overview become null.
TEST(MapSourceRecord, WritesEveryKeyWithNullsForAbsentValues) {
  MapSourceDto placeholder{.kind = "placeholder", .schema = "none", .min_zoom = 0, .max_zoom = 14, .tile_size = 512};
  std::string out;
  map_source_to_json(placeholder, out);
  EXPECT_EQ(out,
            R"({"kind":"placeholder","schema":"none","name":null,"packs":[],"archive":null,"tiles":[],)"
            R"("glyphs":null,"sprite":null,"min_zoom":0,"max_zoom":14,"tile_size":512,"attribution":"",)"
            R"("bounds":null,"center":null,"degraded":null,"overview":null})");
}

// The NaN longitude of the pack centre is written as null, since JSON has no NaN, while 12.0 keeps
// its decimal point and the attribution bytes pass through unescaped. The same pack is written
// identically inside packs and as overview. The AppError becomes kind, message, hint and
// transient.
TEST(MapSourceRecord, WritesPacksOverviewAndDegradedInOrder) {
  const PackDto pack{.name = "City",
                     .schema = "openmaptiles",
                     .archive = "/p/city.pmtiles",
                     .min_zoom = 0,
                     .max_zoom = 14,
                     .bounds = std::array{13.1, 53.4, 13.4, 53.6},
                     .center = std::array{std::numeric_limits<double>::quiet_NaN(), 53.5, 12.0},
                     .attribution = "\xC2\xA9 OSM"};
  // min_zoom and archive are left unset, which gives 0 and null in the output.
  MapSourceDto source{.kind = "pmtiles",
                      .schema = "openmaptiles",
                      .name = "City",
                      .packs = {pack},
                      .tiles = {"https://t/{z}/{x}/{y}.pbf"},
                      .glyphs = "/glyphs/{fontstack}/{range}.pbf",
                      .max_zoom = 14,
                      .tile_size = 512,
                      .degraded = AppError{"map_source_invalid", "bad", "Fix it.", false},
                      .overview = pack};
  std::string out;
  map_source_to_json(source, out);
  const std::string pack_json =
      R"({"name":"City","schema":"openmaptiles","archive":"/p/city.pmtiles","min_zoom":0,"max_zoom":14,)"
      R"("bounds":[13.1,53.4,13.4,53.6],"center":[null,53.5,12.0],"attribution":"© OSM"})";
  EXPECT_EQ(out, R"({"kind":"pmtiles","schema":"openmaptiles","name":"City","packs":[)" + pack_json +
                     R"(],"archive":null,"tiles":["https://t/{z}/{x}/{y}.pbf"],"glyphs":"/glyphs/{fontstack}/{range}.pbf",)"
                     R"("sprite":null,"min_zoom":0,"max_zoom":14,"tile_size":512,"attribution":"","bounds":null,)"
                     R"("center":null,"degraded":{"kind":"map_source_invalid","message":"bad","hint":"Fix it.",)"
                     R"("transient":false},"overview":)" +
                     pack_json + "}");
}

}  // namespace
}  // namespace korvane::app::map
