/*
 * Checks the readers that turn text and files into map source values: the strict document parser,
 * the file reader that chooses the pack or JSON form by extension, the remote tile parser and
 * validator, and helpers that derive a tiles.json address, a default attribution and the catalogue
 * address. Table tests compare only whether a value came back. Each input is streamed into the
 * failure message so the failing row is named.
 */
#include <gtest/gtest.h>

#include "app/map/map_source_file.hpp"
#include "app/map/remote_tiles.hpp"
#include "base/build_config.hpp"
#include "map_source_support.hpp"

namespace korvane::app::map {
namespace {

using testing::LogCapture;
using testing::PackSpec;
using testing::TempFolder;
using testing::write_file;
using testing::write_pack;

// The members every document needs, followed by `extra` members.
std::string document(const std::string& extra = "") {
  // The extra text is pasted raw before the closing brace, so callers start it with a comma;
  // document(R"(,"name":"x")") ends in "attribution":"","name":"x"}.
  return R"({"kind":"xyz","schema":"openmaptiles","min_zoom":0,"max_zoom":14,"tile_size":512,"attribution":"")" +
         extra + "}";
}

// Surrounding whitespace passes, but a byte-order mark, a trailing comma or a second value fails.
// A known member given twice fails even when both values are null, while unknown members may
// repeat at any depth yet must still be valid JSON. Zooms must be integers in 0..255, so 3.0, 256
// and -1 fail, and tile_size must fit 32 unsigned bits, so 4294967295 passes and 4294967296 fails.
TEST(MapSourceDocument, AcceptsOnlyWellFormedDocuments) {
  const std::string pack = R"({"name":"a","archive":"/a.pmtiles","min_zoom":0,"max_zoom":1,"attribution":"x"})";
  // A record may also be a positional array of fourteen values and a pack one of eight; one value
  // fewer fails in both. bounds and center accept null, but kind, tiles and packs do not, and a
  // list may not hold a null.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {document(), true},
      {" \t\r\n" + document() + "\n ", true},
      {"\xEF\xBB\xBF" + document(), false},                          // byte-order mark
      {document(R"(,"kind":"xyz")"), false},                          // a member of the record twice
      {document(R"(,"name":null,"name":null)"), false},              // ... whatever the values
      {document(R"(,"x":1,"x":[2],"x":{"y":3})"), true},              // unknown members may repeat
      {document(R"(,"x":{"kind":1,"kind":2})"), true},                // ... at any depth
      {document(R"(,"x":1,"x":{"kind":null,"y":[{"name":1}]})"), true},  // a dropped repeat stays apart
      {document(R"(,"x":[1,)"), false},                               // broken JSON inside a skipped value
      {document() + " {}", false},                                    // a second value
      {R"({"kind":"xyz","schema":"s","min_zoom":0,"max_zoom":14,"tile_size":512,"attribution":"",})", false},
      {document(R"(,"degraded":{"kind":"x"},"overview":5)"), true},  // never read from a file
      {R"({"schema":"s","min_zoom":0,"max_zoom":1,"tile_size":1,"attribution":""})", false},  // no kind
      {R"({"kind":"k","schema":"s","min_zoom":0,"max_zoom":1,"tile_size":1})", false},        // no attribution
      {R"({"kind":"k","schema":"s","min_zoom":3.0,"max_zoom":1,"tile_size":1,"attribution":""})", false},
      {R"({"kind":"k","schema":"s","min_zoom":256,"max_zoom":1,"tile_size":1,"attribution":""})", false},
      {R"({"kind":"k","schema":"s","min_zoom":-1,"max_zoom":1,"tile_size":1,"attribution":""})", false},
      {R"({"kind":"k","schema":"s","min_zoom":0,"max_zoom":1,"tile_size":4294967296,"attribution":""})", false},
      {R"({"kind":"k","schema":"s","min_zoom":0,"max_zoom":255,"tile_size":4294967295,"attribution":""})", true},
      {R"({"kind":null,"schema":"s","min_zoom":0,"max_zoom":1,"tile_size":1,"attribution":""})", false},
      {document(R"(,"bounds":[1,2,3])"), false},
      {document(R"(,"bounds":null,"center":[1,2.5,3])"), true},
      {document(R"(,"center":[1,null,3])"), false},
      {document(R"(,"tiles":null)"), false},
      {document(R"(,"tiles":["a",null])"), false},
      {document(R"(,"packs":null)"), false},
      {document(R"(,"packs":[null])"), false},
      {document(R"(,"packs":[)" + pack + "]"), true},
      {document(R"(,"packs":[{"name":"a","min_zoom":0,"max_zoom":1,"attribution":"x"}])"), false},  // no archive
      {document(R"(,"packs":[["a","s","/a",0,1,null,null,"x"]])"), true},
      {document(R"(,"packs":[["a","s","/a",0,1,null,null]])"), false},
      {R"(["k","s",null,[],null,[],null,null,0,14,512,"",null,null])", true},
      {R"(["k","s",null,[],null,[],null,null,0,14,512,""])", false},  // thirteen values
      {R"("k")", false},
      {std::string(200, '[') + std::string(200, ']'), false},          // nesting
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_map_source_document(c.text).has_value(), c.valid) << c.text;
}

TEST(MapSourceDocument, ReadsMembersAndDefaults) {
  auto source = parse_map_source_document(
      document(R"(,"name":"Mine","packs":[{"name":"a","archive":"/a.pmtiles","min_zoom":2,"max_zoom":9,)"
               R"("bounds":[1,2,3,4],"attribution":" A "}],"tiles":["t"],"glyphs":"/g","center":[7,46,5])"));
  // On failure the parser's error is streamed so the message shows why.
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source->name, "Mine");
  ASSERT_EQ(source->packs.size(), 1u);
  // The pack names no schema, so it takes the record's "openmaptiles".
  EXPECT_EQ(source->packs[0].schema, "openmaptiles");
  // Attribution is kept verbatim; the surrounding spaces are not trimmed.
  EXPECT_EQ(source->packs[0].attribution, " A ");
  EXPECT_EQ(source->packs[0].bounds, (std::array<double, 4>{1, 2, 3, 4}));
  EXPECT_EQ(source->center, (std::array<double, 3>{7, 46, 5}));
  EXPECT_EQ(source->tiles, std::vector<std::string>{"t"});
  EXPECT_EQ(source->sprite, std::nullopt);
  // Neither degraded nor overview is taken from the document, as the accepting row in the first
  // test also shows.
  EXPECT_FALSE(source->degraded);
  EXPECT_FALSE(source->overview);
}

// A .pmtiles file becomes a pmtiles source named after its stem. The .json extension is matched
// case-sensitively and needs a stem, so MAP.JSON, a bare .json, other extensions, a directory, a
// missing file and an empty path all yield no value.
TEST(MapSourceFile, ChoosesTheFormByTheExactExtension) {
  TempFolder folder;
  LogCapture log;
  write_pack(folder / "alps.pmtiles", {.max_zoom = 12});
  write_file(folder / "map.json", document());
  write_file(folder / "MAP.JSON", document());
  write_file(folder / ".json", document());
  write_file(folder / "map.txt", document());
  write_file(folder / "broken.pmtiles", "not a pack");
  write_file(folder / "bad.json", document(",\"kind\":\"x\""));
  // This text must be refused with the "unreadable" warning, apart from the "not valid" warning
  // that bad.json gets.
  write_file(folder / "latin1.json", "{\"kind\":\"\xE9\"}");
  std::filesystem::create_directory(folder / "dir.json");

  const auto pack = read_map_source_file(folder / "alps.pmtiles");
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->kind, "pmtiles");
  EXPECT_EQ(pack->name, "alps");
  EXPECT_TRUE(read_map_source_file(folder / "map.json"));
  for (const char* unusable : {"MAP.JSON", ".json", "map.txt", "broken.pmtiles", "dir.json", "absent.json", ""})
    EXPECT_FALSE(read_map_source_file(folder / unusable)) << unusable;
  EXPECT_FALSE(read_map_source_file(""));

  EXPECT_FALSE(read_map_source_file(folder / "bad.json"));
  // One read gives one warning, and it carries both the general message and the specific duplicate
  // member.
  EXPECT_EQ(log.count({"WARN", "map source is not valid", "duplicate field `kind`"}), 1u);
  EXPECT_FALSE(read_map_source_file(folder / "latin1.json"));
  EXPECT_EQ(log.count({"WARN", "map source unreadable"}), 1u);
}

// A document with an archive member but no packs gets one pack built from that archive: the name
// comes from the file stem and the attribution from the archive's metadata. The expected max_zoom
// is 15 although the archive was written with max_zoom 0, and the archive member itself is kept as
// given.
TEST(MapSourceFile, FillsAnEmptyPackListFromTheArchive) {
  TempFolder folder;
  write_pack(folder / "bern.pmtiles", {.max_zoom = 0, .metadata = R"({"attribution":"Bern data"})"});
  const std::string archive = (folder / "bern.pmtiles").string();
  write_file(folder / "filled.json", document(R"(,"archive":")" + archive + R"(")"));
  // An archive that cannot be opened leaves the pack list empty, but the source is still returned.
  write_file(folder / "missing.json", document(R"(,"archive":"/nonexistent/x.pmtiles")"));
  // A document that lists its own packs keeps them, and the archive adds nothing.
  write_file(folder / "kept.json",
             document(R"(,"archive":")" + archive +
                      R"(","packs":[{"name":"own","archive":"/o.pmtiles","min_zoom":0,"max_zoom":1,"attribution":""}])"));

  const auto filled = read_map_source_file(folder / "filled.json");
  ASSERT_TRUE(filled);
  ASSERT_EQ(filled->packs.size(), 1u);
  EXPECT_EQ(filled->packs[0].name, "bern");
  EXPECT_EQ(filled->packs[0].max_zoom, 15);
  EXPECT_EQ(filled->packs[0].attribution, "Bern data");
  EXPECT_EQ(filled->archive, archive);

  const auto missing = read_map_source_file(folder / "missing.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->packs.empty());

  const auto kept = read_map_source_file(folder / "kept.json");
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->packs.size(), 1u);
  EXPECT_EQ(kept->packs[0].name, "own");
}

// parse_remote_tiles takes only an object with a tiles member. It checks types and ranges strictly
// (max_zoom 256 or 14.0, a null min_zoom and a string tile_size all fail) but not content, so an
// empty tiles list passes here. Known members may not repeat; unknown ones may.
TEST(TileConfiguration, ReadsTheDocumentStrictly) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {R"({"tiles":["https://t/{z}/{x}/{y}"]})", true},
      {R"({"tiles":[]})", true},  // refused later by validation, not here
      {R"({"schema":"protomaps"})", false},
      {R"({"tiles":["a"],"tiles":["b"]})", false},
      {R"({"tiles":["a"],"other":1,"other":2})", true},
      {"\xEF\xBB\xBF{\"tiles\":[\"a\"]}", false},
      {R"({"tiles":["a"],"max_zoom":256})", false},
      {R"({"tiles":["a"],"max_zoom":14.0})", false},
      {R"({"tiles":["a"],"min_zoom":null})", false},
      {R"({"tiles":["a"],"tile_size":"512"})", false},
      {R"({"tiles":["a"]} x)", false},
      {R"([["a"],"protomaps",0,null,512,""])", false},  // an object only
  };
  for (const auto& c : cases) EXPECT_EQ(parse_remote_tiles(c.text).has_value(), c.valid) << c.text;

  // A null max_zoom is allowed and stays unset. The other members fall back to schema "protomaps",
  // min_zoom 0, tile_size 512 and an empty attribution.
  const auto tiles = parse_remote_tiles(R"({"tiles":["https://t/{z}/{x}/{y}"],"max_zoom":null})");
  ASSERT_TRUE(tiles);
  EXPECT_EQ(tiles->schema, "protomaps");
  EXPECT_EQ(tiles->min_zoom, 0);
  EXPECT_EQ(tiles->max_zoom, std::nullopt);
  EXPECT_EQ(tiles->tile_size, 512u);
  EXPECT_EQ(tiles->attribution, "");
}

TEST(TileConfiguration, ValidatesTemplatesZoomsSizesAndSchemas) {
  // Each check starts from a valid record with one https template, applies a single change and
  // reports whether validation returned a value, so each expectation isolates one rule.
  const auto with = [](auto change) {
    RemoteTiles tiles{.tiles = {"https://t.example/{z}/{x}/{y}.mvt"}};
    change(tiles);
    return validate_remote_tiles(tiles).has_value();
  };
  EXPECT_TRUE(with([](RemoteTiles&) {}));
  EXPECT_TRUE(with([](RemoteTiles& t) { t.tiles = {"http://127.0.0.1/{x}/{y}/{z}"}; }));
  EXPECT_FALSE(with([](RemoteTiles& t) { t.tiles.clear(); }));
  // A template lacking {y}, a scheme other than lowercase http or https, or a leading space is
  // refused, while the placeholders may come in any order.
  EXPECT_FALSE(with([](RemoteTiles& t) { t.tiles = {"https://t/{z}/{x}"}; }));
  EXPECT_FALSE(with([](RemoteTiles& t) { t.tiles = {"ftp://t/{z}/{x}/{y}"}; }));
  EXPECT_FALSE(with([](RemoteTiles& t) { t.tiles = {" https://t/{z}/{x}/{y}"}; }));
  EXPECT_FALSE(with([](RemoteTiles& t) { t.tiles = {"HTTPS://t/{z}/{x}/{y}"}; }));
  // The comma operator sets both zooms in one statement. Equal zooms pass; a minimum above the
  // maximum fails.
  EXPECT_FALSE(with([](RemoteTiles& t) { t.min_zoom = 5, t.max_zoom = 4; }));
  EXPECT_TRUE(with([](RemoteTiles& t) { t.min_zoom = 5, t.max_zoom = 5; }));
  EXPECT_FALSE(with([](RemoteTiles& t) { t.tile_size = 1024; }));
  EXPECT_TRUE(with([](RemoteTiles& t) { t.tile_size = 256; }));
  EXPECT_FALSE(with([](RemoteTiles& t) { t.schema = "Protomaps"; }));
  EXPECT_FALSE(with([](RemoteTiles& t) { t.schema = ""; }));
}

// tile_json_url cuts the template at its first placeholder segment and appends tiles.json,
// collapsing repeated slashes, so ".../v1/{z}/{x}/{y}.mvt" gives ".../v1/tiles.json". A template
// without placeholders gets "/tiles.json" appended, and one without scheme and host gives nothing.
// default_attribution matches "protomaps" exactly, so "Protomaps" gets the OpenMapTiles credit.
TEST(TileConfiguration, DerivesServiceAddressesFromATemplate) {
  EXPECT_EQ(tile_json_url("https://t.example/v1/{z}/{x}/{y}.mvt"), "https://t.example/v1/tiles.json");
  EXPECT_EQ(tile_json_url("https://t.example///{z}/{x}/{y}"), "https://t.example/tiles.json");
  EXPECT_EQ(tile_json_url("https://t.example/static.mvt"), "https://t.example/static.mvt/tiles.json");
  EXPECT_EQ(tile_json_url("/{z}/{x}/{y}"), std::nullopt);
  EXPECT_EQ(tile_json_url("{z}"), std::nullopt);
  EXPECT_EQ(default_attribution("protomaps"), "© Protomaps © OpenStreetMap contributors");
  EXPECT_EQ(default_attribution("Protomaps"), "© OpenMapTiles © OpenStreetMap contributors");
}

// Environment clears the map variables first. The catalogue variable is trimmed of surrounding
// whitespace, and an all-blank value counts as unset.
TEST(TileConfiguration, PackCatalogueAddressIsTrimmedOrOff) {
  testing::Environment env;
  // These two expectations hold only in a build without a tile URL, so the branch is skipped
  // otherwise.
  if (base::build_config::tile_url.empty()) {
    EXPECT_EQ(default_tile_endpoint("packs/index.json"), std::nullopt);
    EXPECT_EQ(pack_catalogue_url(), std::nullopt);
  }
  env.set("KORVANE_PACK_CATALOGUE", "  https://packs.example/index.json\n");
  EXPECT_EQ(pack_catalogue_url(), "https://packs.example/index.json");
  env.set("KORVANE_PACK_CATALOGUE", " ");
  EXPECT_EQ(pack_catalogue_url(), std::nullopt);
}

}  // namespace
}  // namespace korvane::app::map
