/*
 * Tests the road-pack side of the app. It covers listing installed .rgraph packs from a folder, or
 * from a single file named by KORVANE_ROAD_PACK, and keeping that listing until file times show a
 * change. It also covers ranking packs and catalogue entries by how many route points their bounds
 * hold, a three-slot graph cache with a cool-down for failed downloads, and reading and vetting
 * the pack catalogue. Packs are encoded in memory by tiny_pack and written into a TempFolder, and
 * each listing test clears the override first so the folder alone decides the result.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/graphs/catalogue.hpp"
#include "app/graphs/installed_packs.hpp"
#include "core/roads/pack_writer.hpp"
#include "fakes.hpp"
#include "map_archive_builder.hpp"
#include "routing_harness.hpp"

namespace korvane::app::graphs {
namespace {

using app::testing::LogCapture;
using app::testing::ScopedEnv;
using core::Coordinate;
using map::testing::TempFolder;
const auto write = map::testing::write_file;

// A one-edge pack named `name` running from (lat0, lon0) to (lat1, lon1).
std::string tiny_pack(const std::string& name, Coordinate a, Coordinate b) {
  core::roads::PackContents contents;
  contents.name = name;
  contents.class_table = {"residential"};
  core::roads::PackEdgeInput edge;
  for (const Coordinate& p : {a, b}) {
    // Points are stored as fixed-point longitude then latitude in units of 1e-7 degrees, rounded
    // to nearest: 13.2 becomes 132000000 and 53.5 becomes 535000000.
    edge.points.push_back({static_cast<std::int32_t>(std::llround(p.longitude * 1e7)),
                           static_cast<std::int32_t>(std::llround(p.latitude * 1e7))});
  }
  contents.edges.push_back(edge);
  const auto bytes = core::roads::encode_road_pack(contents);
  // The encoded bytes are copied into a string so write_file can store them unchanged.
  return {bytes->begin(), bytes->end()};
}

TEST(InstalledPacks, ListsReadableRgraphFilesByNameAndWarnsAboutTheRest) {
  // Clears any KORVANE_ROAD_PACK set outside the test, because a set value can replace the folder
  // being listed.
  ScopedEnv no_override("KORVANE_ROAD_PACK", std::nullopt);
  TempFolder folder;
  // Every pack here has the same bounds, so only names differ; the listing sorts by header name,
  // which is why alpha from 2.rgraph comes before zeta from 1.rgraph.
  write(folder.path() / "1.rgraph", tiny_pack("zeta", {53.5, 13.2}, {53.6, 13.3}));
  write(folder.path() / "2.rgraph", tiny_pack("alpha", {53.5, 13.2}, {53.6, 13.3}));
  // Only a lower-case .rgraph extension is listed: x.RGRAPH, x.rgraph.part and the dot-file
  // .rgraph (whose std::filesystem extension is empty) are skipped without a warning.
  write(folder.path() / "x.RGRAPH", tiny_pack("upper", {53.5, 13.2}, {53.6, 13.3}));
  write(folder.path() / "x.rgraph.part", tiny_pack("part", {53.5, 13.2}, {53.6, 13.3}));
  write(folder.path() / ".rgraph", tiny_pack("dot", {53.5, 13.2}, {53.6, 13.3}));
  // This file has the right name but does not decode, so it is the single one warned about, and
  // the warning names the file.
  write(folder.path() / "broken.rgraph", "not a pack at all");
  LogCapture log;
  const auto packs = installed_road_packs(folder.path());
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[0].header.name, "alpha");
  EXPECT_EQ(packs[1].header.name, "zeta");
  ASSERT_EQ(log.lines_containing("road pack unreadable").size(), 1u);
  EXPECT_NE(log.lines_containing("road pack unreadable")[0].find("broken.rgraph"), std::string::npos);
  // A missing folder and no folder at all both give an empty list rather than an error.
  EXPECT_TRUE(installed_road_packs(folder.path() / "missing").empty());
  EXPECT_TRUE(installed_road_packs(std::nullopt).empty());

  // KORVANE_ROAD_PACK naming a file replaces the folder; naming a folder is warned about.
  {
    ScopedEnv single("KORVANE_ROAD_PACK", (folder.path() / "1.rgraph").string());
    const auto only = installed_road_packs(folder.path());
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].header.name, "zeta");
  }
  // The folder given through the variable is ignored after its warning, so the folder argument is
  // listed as before and still gives two packs.
  ScopedEnv not_a_file("KORVANE_ROAD_PACK", folder.path().string());
  EXPECT_EQ(installed_road_packs(folder.path()).size(), 2u);
  EXPECT_EQ(log.lines_containing("KORVANE_ROAD_PACK is not a file").size(), 1u);
}

// Sets a file's (or folder's) modification time an hour back, as for a pack installed earlier.
void age(const std::filesystem::path& path, std::filesystem::file_time_type::duration by = std::chrono::hours(1)) {
  // The time is taken from the file clock, so it compares directly with the times the listing
  // reads back.
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - by);
}

std::vector<std::string> names_of(const std::vector<InstalledPack>& packs) {
  std::vector<std::string> names;
  for (const InstalledPack& pack : packs) names.push_back(pack.header.name);
  return names;
}

TEST(InstalledPacks, ListingIsKeptUntilThePacksFolderChanges) {
  ScopedEnv no_override("KORVANE_ROAD_PACK", std::nullopt);
  TempFolder folder;
  const auto pack_a = folder.path() / "a.rgraph";
  const auto pack_b = folder.path() / "b.rgraph";
  // Same sizes: a file swapped for another with its old time and size is not noticed, which is
  // how the test sees that the listing was kept.
  const auto settle = [&] {
    // Ages each entry and then the folder itself, so every time the listing compares is an hour
    // old and no pack counts as recently changed.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) age(entry.path());
    age(folder.path());
  };
  const auto swap_keeping_time = [&](const std::filesystem::path& path, const std::string& bytes) {
    // Rewriting and then restoring the old time means only the contents change, which a listing
    // kept by size and time cannot see.
    const auto time = std::filesystem::last_write_time(path);
    write(path, bytes);
    std::filesystem::last_write_time(path, time);
  };
  write(pack_a, tiny_pack("aaaa", {53.5, 13.2}, {53.6, 13.3}));
  settle();
  InstalledPacksListing listing;
  EXPECT_EQ(names_of(listing.packs(folder.path())), std::vector<std::string>{"aaaa"});
  // "AAAA" has the same length as "aaaa", so the file keeps its size as well as its time and the
  // kept listing still reports aaaa.
  swap_keeping_time(pack_a, tiny_pack("AAAA", {53.5, 13.2}, {53.6, 13.3}));
  EXPECT_EQ(names_of(listing.packs(folder.path())), std::vector<std::string>{"aaaa"});

  // A pack added: listed, but not kept while its time is recent.
  write(pack_b, tiny_pack("bbbb", {53.5, 13.2}, {53.6, 13.3}));
  // Adding b changes the folder's time, so the folder is read again and a's swapped name AAAA
  // shows up along with bbbb.
  EXPECT_EQ(names_of(listing.packs(folder.path())), (std::vector<std::string>{"AAAA", "bbbb"}));
  // Because b is still recent, it is read again even with size and time restored, giving BBBB.
  swap_keeping_time(pack_b, tiny_pack("BBBB", {53.5, 13.2}, {53.6, 13.3}));
  EXPECT_EQ(names_of(listing.packs(folder.path())), (std::vector<std::string>{"AAAA", "BBBB"}));
  settle();
  EXPECT_EQ(names_of(listing.packs(folder.path())), (std::vector<std::string>{"AAAA", "BBBB"}));

  // A pack rewritten in place, one removed, the listing dropped by the app, another folder.
  write(pack_a, tiny_pack("aaaa", {53.5, 13.2}, {53.6, 13.3}));
  // The rewrite leaves a with a time 30 minutes back, unlike the kept one, so a is read again;
  // BBBB sorts before aaaa because names compare by byte and upper-case letters come first.
  age(pack_a, std::chrono::minutes(30));
  EXPECT_EQ(names_of(listing.packs(folder.path())), (std::vector<std::string>{"BBBB", "aaaa"}));
  std::filesystem::remove(pack_b);
  // Even with the folder aged back after removing b, the listing drops b.
  age(folder.path());
  EXPECT_EQ(names_of(listing.packs(folder.path())), std::vector<std::string>{"aaaa"});
  swap_keeping_time(pack_a, tiny_pack("AAAA", {53.5, 13.2}, {53.6, 13.3}));
  // forget drops the kept listing, so the swap made with the time restored is seen on the next
  // call.
  listing.forget();
  EXPECT_EQ(names_of(listing.packs(folder.path())), std::vector<std::string>{"AAAA"});
  EXPECT_TRUE(listing.packs(folder.path() / "missing").empty());
  EXPECT_TRUE(listing.packs(std::nullopt).empty());
  {
    ScopedEnv single("KORVANE_ROAD_PACK", pack_a.string());
    // With the override naming a file, the listing needs no folder at all.
    EXPECT_EQ(names_of(listing.packs(std::nullopt)), std::vector<std::string>{"AAAA"});
  }
}

TEST(InstalledPacks, CoveringPacksByPointsThenAreaThenPath) {
  // Only the bounds are set in the header; the path is what packs_covering returns.
  const auto pack = [](const char* path, double west, double south, double east, double north) {
    core::roads::PackHeader header;
    header.min_lon = west, header.min_lat = south, header.max_lon = east, header.max_lat = north;
    return InstalledPack{path, header};
  };
  const std::vector<InstalledPack> packs = {
      pack("/p/big", 13, 53, 14, 54),    // holds both ends
      pack("/p/small", 13, 53, 13.5, 53.5),  // holds the first end, on its corner
      pack("/p/b-same", 13.9, 53.9, 14.1, 54.1), pack("/p/a-same", 13.9, 53.9, 14.1, 54.1),
      pack("/p/none", 20, 50, 21, 51),
  };
  // Coordinates are latitude first: (53.5, 13.5) sits on small's north-east corner, so bounds
  // include their edges, and (54.0, 14.0) lies inside big and both -same packs.
  const Coordinate ends[] = {{53.5, 13.5}, {54.0, 14.0}};
  const auto covering = packs_covering(packs, ends);
  // big holds both ends and ranks first. The -same packs and small hold one end each; the -same
  // packs cover 0.2 x 0.2 = 0.04 square degrees against small's 0.5 x 0.5 = 0.25, so they come
  // first. Their tie is broken by path, putting a-same before b-same, and none holds no end and is
  // left out.
  const std::vector<std::filesystem::path> expected = {"/p/big", "/p/a-same", "/p/b-same", "/p/small"};
  EXPECT_EQ(covering, expected);
  const Coordinate nan[] = {{NAN, 13.2}};
  // A NaN coordinate lies inside no bounds, so no pack covers it.
  EXPECT_TRUE(packs_covering(packs, nan).empty());
}

TEST(GraphCache, KeepsTheThreeMostRecentlyUsed) {
  Graphs graphs;
  const auto graph = std::make_shared<const core::roads::RoadGraph>();
  for (const char* path : {"/p1", "/p2", "/p3"}) graphs.cache_graph(path, graph);
  EXPECT_TRUE(graphs.cached_graph("/p1"));  // used again: P2 is now the oldest
  graphs.cache_graph("/p4", graph);
  const std::vector<std::filesystem::path> expected = {"/p4", "/p1", "/p3"};
  // cached_paths lists the most recently used first; p2 was the oldest when p4 arrived, so it was
  // evicted.
  EXPECT_EQ(graphs.cached_paths(), expected);
  EXPECT_FALSE(graphs.cached_graph("/p2"));
  const auto replacement = std::make_shared<const core::roads::RoadGraph>();
  // Caching a path that is already cached replaces its graph in place and evicts nothing.
  graphs.cache_graph("/p3", replacement);
  EXPECT_EQ(graphs.cached_graph("/p3"), replacement);
  EXPECT_EQ(graphs.cached_paths().size(), 3u);
}

TEST(GraphCache, FailedDownloadsCoolDownForFiveMinutes) {
  // A VirtualClock moves only when advanced, so the 300-second boundary can be hit exactly.
  auto clock = std::make_shared<base::VirtualClock>();
  Graphs graphs(clock);
  EXPECT_FALSE(graphs.recently_failed("neubrandenburg"));
  graphs.record_failed_download("neubrandenburg");
  clock->advance(std::chrono::seconds(299));
  EXPECT_TRUE(graphs.recently_failed("neubrandenburg"));
  // At exactly 300 seconds the failure has expired, so the cool-down is the half-open span from 0
  // up to 300 seconds after the record.
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(graphs.recently_failed("neubrandenburg"));
  // Failures are kept per name, so another name is unaffected.
  EXPECT_FALSE(graphs.recently_failed("liechtenstein"));
}

TEST(Catalogue, ReadsEntriesAndRefusesMalformedDocuments) {
  // Unknown keys such as extra and version are ignored and entry keys may come in any order; a
  // missing bytes reads as 0, and a null bounds or attribution reads as absent.
  const auto entries = parse_catalogue(R"({"packs":[
      {"slug":"a","name":"A","url":"https://x/a.rgraph","bytes":5,"bounds":[1,2,3,4],"attribution":"OSM","extra":1},
      {"url":"https://x/b.rgraph","name":"B","slug":"b","bounds":null,"attribution":null}],"version":2})");
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].bytes, 5u);
  EXPECT_EQ((*entries)[0].bounds, (std::array<double, 4>{1, 2, 3, 4}));
  EXPECT_EQ((*entries)[1].bytes, 0u);
  EXPECT_FALSE((*entries)[1].bounds);
  EXPECT_FALSE((*entries)[1].attribution);

  // Each of these is refused whole: trailing text, no packs key, a repeated key at either level, a
  // missing url, bytes that are negative or fractional, bounds without four numbers, a non-string
  // attribution, and a top-level array.
  for (const char* bad : {
           R"({"packs":[]} x)",
           R"({"other":[]})",
           R"({"packs":[],"packs":[]})",
           R"({"packs":[{"slug":"a","name":"A","url":"u","slug":"b"}]})",
           R"({"packs":[{"slug":"a","name":"A"}]})",
           R"({"packs":[{"slug":"a","name":"A","url":"u","bytes":-1}]})",
           R"({"packs":[{"slug":"a","name":"A","url":"u","bytes":1.5}]})",
           R"({"packs":[{"slug":"a","name":"A","url":"u","bounds":[1,2,3]}]})",
           R"({"packs":[{"slug":"a","name":"A","url":"u","attribution":7}]})",
           R"([1])",
       }) {
    EXPECT_FALSE(parse_catalogue(bad)) << bad;
  }
}

TEST(Catalogue, EntriesNeedASafeSlugAndTheCataloguesOrigin) {
  // The cases pin down the rules. For slugs, upper case, a leading '-', '..', '/', an empty slug
  // and 65 characters are refused, while a-1.b_2 passes. An entry URL must share the catalogue's
  // scheme, host (compared without case) and port, with an explicit 443 matching the https
  // default, while its path may differ.
  const std::string catalogue = "https://tiles.example.com/packs/index.json";
  struct Case {
    std::string slug;
    std::string url;
    bool allowed;
  } cases[] = {
      {"a-1.b_2", "https://tiles.example.com/packs/a.rgraph", true},
      {"a-1.b_2", "https://TILES.example.com:443/other/a.rgraph", true},
      {"a..b", "https://tiles.example.com/a.rgraph", false},
      {"-a", "https://tiles.example.com/a.rgraph", false},
      {"A1", "https://tiles.example.com/a.rgraph", false},
      {std::string(65, 'a'), "https://tiles.example.com/a.rgraph", false},
      {"", "https://tiles.example.com/a.rgraph", false},
      {"a/b", "https://tiles.example.com/a.rgraph", false},
      {"a", "https://other.example.com/a.rgraph", false},
      {"a", "https://tiles.example.com:8443/a.rgraph", false},
      {"a", "http://tiles.example.com/a.rgraph", false},
      {"a", "/packs/a.rgraph", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(catalogue_entry_allowed(Published{c.slug, "N", c.url}, catalogue), c.allowed) << c.slug << " " << c.url;
  }
}

TEST(Catalogue, PicksTheEntryHoldingMostPointsThenTheSmallest) {
  // Builds an entry whose name is its slug and whose url is fixed, so only bounds differ between
  // entries.
  const auto entry = [](const char* slug, std::optional<std::array<double, 4>> bounds) {
    Published published{slug, slug, "u"};
    published.bounds = bounds;
    return published;
  };
  // Bounds arrays are [west, south, east, north], and both points are given latitude first.
  const Coordinate both[] = {{53.5, 13.2}, {53.6, 13.3}};
  const std::vector<Published> entries = {
      entry("unbounded", std::nullopt),
      entry("one", std::array<double, 4>{13.1, 53.4, 13.25, 53.55}),
      entry("first", std::array<double, 4>{13.0, 53.0, 14.0, 54.0}),
      entry("same-area", std::array<double, 4>{12.5, 52.5, 13.5, 53.5}),
      entry("smaller", std::array<double, 4>{13.1, 53.4, 13.4, 53.7}),
  };
  // unbounded is skipped. one and same-area hold only the first point, same-area on its north
  // edge. first (1 x 1 degree) and smaller (0.3 x 0.3 = 0.09) hold both, so the smaller area wins.
  EXPECT_EQ(pick_catalogue_pack(entries, both)->slug, "smaller");
  const std::vector<Published> tie(entries.begin() + 2, entries.begin() + 4);
  const Coordinate inside_both[] = {{53.5, 13.2}};
  // first and same-area both hold the point and both cover one square degree; first wins, but it
  // is first both in the list and by slug, so this case does not tell those two orders apart.
  EXPECT_EQ(pick_catalogue_pack(tie, inside_both)->slug, "first");
  const Coordinate far[] = {{10, 10}};
  // An entry that holds none of the points is never picked.
  EXPECT_FALSE(pick_catalogue_pack(entries, far));
}

TEST(Catalogue, AddressFromTheEnvironmentOrTheBuild) {
  {
    ScopedEnv set("KORVANE_PACK_CATALOGUE", "  http://127.0.0.1:9/packs/index.json\n");
    // Leading and trailing whitespace, the newline included, is trimmed from the address.
    EXPECT_EQ(pack_catalogue_url(), "http://127.0.0.1:9/packs/index.json");
  }
  ScopedEnv blank("KORVANE_PACK_CATALOGUE", "   ");
  // A value of only whitespace counts as unset and gives no address.
  EXPECT_FALSE(pack_catalogue_url());
}

}  // namespace
}  // namespace korvane::app::graphs
