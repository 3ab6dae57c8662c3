/*
 * Tests read_pmtiles_metadata and unescape_attribution. ArchiveBuilder makes archive bytes with
 * chosen header fields, metadata text and internal compression code. read() writes them to one
 * pack.pmtiles that each case overwrites, and parses it back into a PackMeta. The checks cover
 * which fields come out present or absent and which warnings LogCapture recorded.
 */
#include <gtest/gtest.h>

#include "app/map/pack_meta.hpp"
#include "map_archive_builder.hpp"

namespace korvane::app::map {
namespace {

using testing::ArchiveBuilder;
using testing::LogCapture;
using testing::TempFolder;
using testing::write_file;

class PackMetaRead : public ::testing::Test {
 protected:
  std::optional<PackMeta> read(const std::string& bytes) {
    const auto path = folder_ / "pack.pmtiles";
    write_file(path, bytes);
    return read_pmtiles_metadata(path);
  }
  // The metadata is stored under the given compression code, 1 by default.
  std::optional<PackMeta> read_with_metadata(const std::string& metadata, std::uint8_t internal = 1) {
    ArchiveBuilder b;
    b.metadata = metadata;
    b.internal_compression = internal;
    return read(b.build());
  }
  TempFolder folder_;
  LogCapture log_;
};

TEST_F(PackMetaRead, RefusesFilesThatAreNotVersion3Archives) {
  // There are four refusals, each with its own warning: a missing file, a 126-byte header, a
  // changed 7-byte magic, and the version byte at index 7 set to 2.
  EXPECT_FALSE(read_pmtiles_metadata(folder_ / "missing.pmtiles"));
  EXPECT_EQ(log_.count({"WARN", "pack unreadable", "missing.pmtiles"}), 1u);

  const std::string good = ArchiveBuilder{}.build();
  EXPECT_FALSE(read(good.substr(0, 126)));
  EXPECT_EQ(log_.count({"WARN", "pack header short"}), 1u);

  EXPECT_FALSE(read("NOTILES" + good.substr(7)));
  EXPECT_EQ(log_.count({"WARN", "not a pmtiles archive"}), 1u);

  std::string v2 = good;
  v2[7] = 2;
  EXPECT_FALSE(read(v2));
  EXPECT_EQ(log_.count({"WARN", "unsupported pmtiles version", "version=2"}), 1u);
}

TEST_F(PackMetaRead, TakesZoomsBoundsAndCentreFromTheHeader) {
  struct Case {
    std::array<std::int32_t, 4> bounds;
    std::array<std::int32_t, 2> center;
    bool has_bounds;
    bool has_center;
  };
  // In these cases, bounds are kept only when west < east and south < north. The centre is dropped
  // only when both of its coordinates are 0.
  const Case cases[] = {
      {{131094000, 534382000, 134074000, 536153000}, {132600000, 535300000}, true, true},
      {{0, 0, 0, 0}, {0, 0}, false, false},
      {{10, 20, 10, 30}, {0, 515000000}, false, true},      // west == east
      {{10, 30, 20, 20}, {1, 0}, false, true},              // south above north
  };
  for (const auto& c : cases) {
    ArchiveBuilder b;
    b.header_fields.min_zoom = 3;
    b.header_fields.max_zoom = 14;
    b.header_fields.center_zoom = 12;
    b.header_fields.min_lon_e7 = c.bounds[0];
    b.header_fields.min_lat_e7 = c.bounds[1];
    b.header_fields.max_lon_e7 = c.bounds[2];
    b.header_fields.max_lat_e7 = c.bounds[3];
    b.header_fields.center_lon_e7 = c.center[0];
    b.header_fields.center_lat_e7 = c.center[1];
    const auto meta = read(b.build());
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->min_zoom, 3);
    EXPECT_EQ(meta->max_zoom, 14);
    EXPECT_EQ(meta->bounds.has_value(), c.has_bounds);
    EXPECT_EQ(meta->center.has_value(), c.has_center);
    if (meta->center) {
      // Header coordinates are stored times 1e7, and the centre's zoom comes from center_zoom.
      EXPECT_EQ((*meta->center)[0], c.center[0] / 1e7);
      EXPECT_EQ((*meta->center)[1], c.center[1] / 1e7);
      EXPECT_EQ((*meta->center)[2], 12.0);
    }
  }
  ArchiveBuilder b;
  b.header_fields.min_lon_e7 = 131094000;
  b.header_fields.min_lat_e7 = 534382000;
  b.header_fields.max_lon_e7 = 134074000;
  b.header_fields.max_lat_e7 = 536153000;
  // Each e7 value is divided by 1e7, for example 131094000 becomes 13.1094.
  EXPECT_EQ(read(b.build())->bounds, (std::array{13.1094, 53.4382, 13.4074, 53.6153}));
}

TEST_F(PackMetaRead, ReadsNameAndAttributionLeniently) {
  struct Case {
    const char* metadata;
    std::uint8_t internal;
    std::optional<std::string> name;
    std::optional<std::string> attribution;
  };
  const Case cases[] = {
      {R"({"name":"  Neubrandenburg\u00a0","attribution":"<a href=\"x\">&copy; OpenStreetMap</a>   contributors"})", 1,
       "Neubrandenburg", "\xC2\xA9 OpenStreetMap contributors"},
      {R"({"name":"City","attribution":"x"})", 2, "City", "x"},
      {R"({"name":"   ","attribution":"<a href=\"x\"></a>"})", 1, std::nullopt, ""},
      {R"({"name":5,"attribution":"  "})", 1, std::nullopt, std::nullopt},
      {R"(["name","attribution"])", 1, std::nullopt, std::nullopt},
      {R"({"name":"x"} trailing)", 1, std::nullopt, std::nullopt},
      {"\xFF{}", 1, std::nullopt, std::nullopt},
      {R"({"name":"Brotli"})", 3, std::nullopt, std::nullopt},
      {"", 1, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    log_.clear();
    ArchiveBuilder b;
    b.metadata = c.metadata;
    b.internal_compression = c.internal;
    const auto meta = read(b.build());
    ASSERT_TRUE(meta) << c.metadata;
    EXPECT_EQ(meta->name, c.name) << c.metadata;
    EXPECT_EQ(meta->attribution, c.attribution) << c.metadata;
    EXPECT_EQ(log_.count({"pack metadata compression not supported", "compression=3"}), c.internal == 3 ? 1u : 0u);
    if (c.internal != 3) {
      // Apart from compression 3, reading metadata logs nothing, even when it is unusable.
      EXPECT_TRUE(log_.lines().empty()) << c.metadata;
    }
  }
}

TEST_F(PackMetaRead, DropsMetadataBeyondTheSizeLimit) {
  const std::string padding(kMaxPackMetadataBytes, ' ');
  // {"name":"ok"} is 13 characters, so this metadata is exactly kMaxPackMetadataBytes long and is
  // read.
  EXPECT_EQ(read_with_metadata(R"({"name":"ok"})" + padding.substr(13), 2)->name, "ok");
  // {"name":"big"} plus the full padding is 14 bytes over the limit. The name is dropped under
  // both compression codes.
  EXPECT_EQ(read_with_metadata(R"({"name":"big"})" + padding, 2)->name, std::nullopt);
  EXPECT_EQ(read_with_metadata(R"({"name":"big"})" + padding, 1)->name, std::nullopt);
}

TEST(UnescapeAttribution, StripsTagsThenEntitiesThenSpace) {
  // A lone ">" is removed, and an unclosed "<" hides the rest of the text. Nested tags hide
  // everything up to the outer ">".
  const std::pair<std::string, std::string> cases[] = {
      {"<a href=\"https://osm.org\">&copy; OpenStreetMap</a>   contributors", "\xC2\xA9 OpenStreetMap contributors"},
      {"<a></a>", ""},
      {"a > b", "a b"},
      {"before <unclosed after", "before"},
      {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      {"&amp;lt;", "&lt;"},
      {"&quot;x&quot;&nbsp;&#39;y&#39;", "\"x\" 'y'"},
      {"\t<b>one</b>\n\xE2\x80\x83two\xE3\x80\x80 ", "one two"},
      {"<<nested> still hidden> shown", "shown"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unescape_attribution(in), out) << in;
}

}  // namespace
}  // namespace korvane::app::map
