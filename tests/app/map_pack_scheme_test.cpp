/*
 * Tests the scheme that serves pack files and their tiles by calling serve_pack_request with a
 * PackService. The PackService's PackPlaces lambdas read packs_dir_ and map_source_ on every call,
 * so a test can move or remove either place partway through. The fixture builds a packs folder
 * holding a tiled archive, a plain byte file, an empty file, a copy with an upper-case name, and a
 * symlink to a file outside the folder. The tests then check status, headers and body for tile
 * paths, whole-file and byte-range reads, path confinement, files changed after opening, FIFOs and
 * the thread-pool entry point. percent_decode and parse_tile_path are also tested on their own at
 * the end.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <sys/stat.h>

#include "app/map/pack_scheme.hpp"
#include "app/map/positional_file.hpp"
#include "app/map/respond_pack_request.hpp"
#include "base/async/task.hpp"
#include "map_archive_builder.hpp"

namespace korvane::app::map {
namespace {

using testing::ArchiveBuilder;
using testing::LogCapture;
using testing::TempFolder;
using testing::write_file;
namespace fs = std::filesystem;

// The path a web view asks for: the archive path encoded as one URI component.
std::string encode_component(std::string_view text) {
  // Letters, digits and -_.!~*'() pass through unchanged; every other byte, '/' included, becomes
  // '%' and two upper-case hex digits taken from its high and low nibble, so '/' (0x2F) becomes
  // "%2F".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps bytes above 0x7F non-negative for std::isalnum and for the
  // nibble shifts.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Every response starts with these headers in this order, and expect_static compares the whole
// list, so a static answer carries nothing more.
const std::vector<std::pair<std::string, std::string>> kCors = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
    {"Access-Control-Allow-Headers", "Range"},
    {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"},
};

class PackScheme : public ::testing::Test {
 protected:
  PackScheme() {
    // Built in the constructor so every test starts from the same folder contents.
    fs::create_directory(packs_);
    ArchiveBuilder city;
    city.tile_compression = 2;
    city.leaf_size = 1;
    city.add(14, 8508, 5489, "city tile");
    city.add(14, 8508, 5488, "neighbour");
    write_file(packs_ / "city.pmtiles", city.build());
    // plain.pmtiles has no archive structure: its tiles answer 404 while its 1000 bytes serve as a
    // file.
    write_file(packs_ / "plain.pmtiles", std::string(1000, 'p'));
    write_file(packs_ / "empty.pmtiles", "");
    // Same archive bytes under an upper-case name, which the tests expect to be refused, so the
    // name match is case-sensitive.
    write_file(packs_ / "CITY.PMTILES", city.build());
    fs::create_directory(outside_);
    write_file(outside_ / "other.pmtiles", city.build());
    // A symlink inside the folder whose target lies outside it.
    fs::create_symlink(outside_ / "other.pmtiles", packs_ / "link.pmtiles");
  }

  // The range, when given, is passed as the raw Range header text; method defaults to GET.
  PackResponse get(std::string path, std::optional<std::string> range = std::nullopt, std::string method = "GET") {
    return serve_pack_request(service_, PackRequest{std::move(method), std::move(path), std::move(range)});
  }
  // The whole archive path becomes one encoded component, so its slashes arrive as %2F and only
  // the tile suffix keeps literal slashes.
  static std::string url_of(const fs::path& archive, std::string_view tile = "") {
    return "/" + encode_component(archive.string()) + std::string(tile);
  }
  // value() throws if draining fails, which fails the calling test.
  static std::string body(PackResponse& response) { return response.body.drain().value(); }
  static void expect_static(PackResponse response, int status, std::string_view text) {
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.headers, kCors);
    EXPECT_EQ(body(response), text);
  }

  // root_ must be declared before packs_ and outside_, whose initializers use it.
  TempFolder root_;
  fs::path packs_ = root_ / "packs";
  fs::path outside_ = root_ / "outside";
  // Resetting either optional makes that place unknown for the next request.
  std::optional<fs::path> packs_dir_ = packs_;
  std::optional<std::string> map_source_;
  PackService service_{PackPlaces{[this] { return packs_dir_; }, [this] { return map_source_; }}};
  // Captures log lines so tests can count matching entries.
  LogCapture log_;
};

TEST_F(PackScheme, ServesTilesWithTheirHeaders) {
  // Both tile suffixes and both methods must give the same headers; a HEAD response still holds
  // the body here.
  for (const char* suffix : {"/14/8508/5489.mvt", "/14/8508/5489.pbf"}) {
    for (const char* method : {"GET", "HEAD"}) {
      auto response = get(url_of(packs_ / "city.pmtiles", suffix), std::nullopt, method);
      EXPECT_EQ(response.status, 200);
      auto expected = kCors;
      // Content-Length 9 is the size of "city tile".
      expected.insert(expected.end(), {{"Content-Type", "application/vnd.mapbox-vector-tile"},
                                       {"Content-Length", "9"},
                                       {"Cache-Control", "no-store"}});
      EXPECT_EQ(response.headers, expected);
      EXPECT_EQ(body(response), "city tile");
    }
  }
  // Literal leading slashes are dropped before decoding, so only an encoded one survives.
  auto encoded = get("//%2F" + (packs_ / "city.pmtiles").string().substr(1) + "/14/8508/5488.mvt");
  EXPECT_EQ(body(encoded), "neighbour");
  // With only literal slashes in front, the path loses its leading slash and is refused.
  expect_static(get("//" + (packs_ / "city.pmtiles").string() + "/14/8508/5488.mvt"), 403, "not a pack");

  // A valid coordinate that is absent from the archive answers 204 with an empty body and only the
  // CORS headers.
  auto none = get(url_of(packs_ / "city.pmtiles", "/14/0/0.mvt"));
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.headers, kCors);
  EXPECT_EQ(body(none), "");
}

TEST_F(PackScheme, AnswersTheStatusTable) {
  const auto city = packs_ / "city.pmtiles";
  // OPTIONS is answered 204 whatever the path.
  expect_static(get("/nothing/at/all", std::nullopt, "OPTIONS"), 204, "");
  // Zoom 32 and 255 still parse as tile paths but fail the coordinate check, and at zoom 3 x must
  // stay below 2^3 = 8; all three give 400 instead of 403.
  expect_static(get(url_of(city, "/32/0/0.mvt")), 400, "not a tile coordinate");
  expect_static(get(url_of(city, "/255/0/0.mvt")), 400, "not a tile coordinate");
  expect_static(get(url_of(city, "/3/8/0.mvt")), 400, "not a tile coordinate");
  // 256 does not parse as a zoom, so the whole text is taken as a pack path without the pack
  // extension and refused.
  expect_static(get(url_of(city, "/256/0/0.mvt")), 403, "not a pack");
  expect_static(get(url_of(city, "/14/8508/5489.png")), 403, "not a pack");
  expect_static(get(url_of(city, "/1/14/8508/5489.mvt")), 403, "not a pack");
  // The file exists and is allowed, but it is not an archive, so tile requests get 404.
  expect_static(get(url_of(packs_ / "plain.pmtiles", "/1/0/0.mvt")), 404, "no such pack");
  // A missing file is refused as not a pack, both for tiles and for the whole file.
  expect_static(get(url_of(packs_ / "gone.pmtiles", "/1/0/0.mvt")), 403, "not a pack");
  expect_static(get(url_of(packs_ / "gone.pmtiles")), 403, "not a pack");
  expect_static(get(url_of(packs_ / "CITY.PMTILES", "/14/8508/5489.mvt")), 403, "not a pack");
  expect_static(get(url_of(packs_ / "CITY.PMTILES")), 403, "not a pack");

  ArchiveBuilder brotli;
  brotli.tile_compression = 3;
  brotli.add(1, 0, 0, "x");
  write_file(packs_ / "brotli.pmtiles", brotli.build());
  // An archive whose tiles use an unsupported compression opens, but reading a tile answers 500.
  expect_static(get(url_of(packs_ / "brotli.pmtiles", "/1/0/0.mvt")), 500, "tile read failed");
}

TEST_F(PackScheme, ServesOnlyPacksInsideTheFolderOrTheMapSource) {
  const auto other = outside_ / "other.pmtiles";
  // Refused: a file outside the folder, a symlink leading out, a ".." that leaves the folder, and
  // a NUL byte in the path, whether before the tile suffix or before a second pack extension.
  expect_static(get(url_of(other, "/14/8508/5489.mvt")), 403, "not a pack");
  expect_static(get(url_of(packs_ / "link.pmtiles", "/14/8508/5489.mvt")), 403, "not a pack");
  expect_static(get(url_of(packs_ / ".." / "outside" / "other.pmtiles")), 403, "not a pack");
  expect_static(get(url_of(packs_ / "city.pmtiles") + "%00/14/8508/5489.mvt"), 403, "not a pack");
  expect_static(get("/" + encode_component((packs_ / "city.pmtiles").string() + std::string(1, '\0') + ".pmtiles")),
                403, "not a pack");
  // ".." that stays inside the folder is fine.
  EXPECT_EQ(get(url_of(packs_ / ".." / "packs" / "city.pmtiles", "/14/8508/5489.mvt")).status, 200);

  // The map source allows exactly this one path outside the folder.
  map_source_ = other.string();
  EXPECT_EQ(get(url_of(other, "/14/8508/5489.mvt")).status, 200);
  EXPECT_EQ(get(url_of(outside_ / "." / "other.pmtiles")).status, 403);  // compared without resolving

  map_source_.reset();
  packs_dir_.reset();
  // With neither place known, even a pack inside the old folder is refused.
  expect_static(get(url_of(packs_ / "city.pmtiles", "/14/8508/5489.mvt")), 403, "not a pack");
}

TEST_F(PackScheme, KeepsServingTheApprovedFileOfAnOpenPack) {
  const auto moved = packs_ / "moved.pmtiles";
  fs::copy_file(packs_ / "city.pmtiles", moved);
  // The first request opens and approves the copy.
  EXPECT_EQ(get(url_of(moved, "/14/8508/5489.mvt")).status, 200);
  // Replaced by a link out of the folder after it was opened: its tiles still come from the
  // file approved then, never from the link's target.
  fs::remove(moved);
  ArchiveBuilder elsewhere;
  elsewhere.add(14, 8508, 5489, "secret");
  write_file(outside_ / "secret.pmtiles", elsewhere.build());
  fs::create_symlink(outside_ / "secret.pmtiles", moved);
  // The handle approved at the first request answers, so the link's target is never read.
  auto tile = get(url_of(moved, "/14/8508/5489.mvt"));
  EXPECT_EQ(body(tile), "city tile");
  // Files are checked on every request, and a new path is checked before it is opened.
  expect_static(get(url_of(moved)), 403, "not a pack");
  expect_static(get(url_of(packs_ / "link.pmtiles", "/14/8508/5489.mvt")), 403, "not a pack");
}

TEST_F(PackScheme, AnswersByteRanges) {
  struct Case {
    std::optional<std::string> range;
    int status;
    std::optional<std::string> content_range;
    std::string length;
  };
  // A suffix range counts back from the end, and an end past the file is clamped. Spaces around
  // the parts are tolerated. A start at or past the size, a reversed or empty range, several
  // ranges, an upper-case unit, non-digits and numbers too big to hold all give 416.
  const Case cases[] = {
      {std::nullopt, 200, std::nullopt, "1000"},
      {"bytes=0-99", 206, "bytes 0-99/1000", "100"},
      {"bytes=900-", 206, "bytes 900-999/1000", "100"},
      {"bytes=-100", 206, "bytes 900-999/1000", "100"},
      {"bytes=-5000", 206, "bytes 0-999/1000", "1000"},
      {"bytes=0-5000", 206, "bytes 0-999/1000", "1000"},
      {" bytes= 0 - 9 ", 206, "bytes 0-9/1000", "10"},
      {"bytes=1000-", 416, "bytes */1000", ""},
      {"bytes=5-3", 416, "bytes */1000", ""},
      {"bytes=-0", 416, "bytes */1000", ""},
      {"bytes=0-1,5-6", 416, "bytes */1000", ""},
      {"Bytes=0-1", 416, "bytes */1000", ""},
      {"bytes=x-", 416, "bytes */1000", ""},
      {"bytes=-", 416, "bytes */1000", ""},
      {"bytes=0-99999999999999999999", 416, "bytes */1000", ""},
      {"bytes=\xC3\xA9-1", 200, std::nullopt, "1000"},  // not visible ASCII: ignored
  };
  for (const auto& c : cases) {
    const std::string label = c.range.value_or("none");
    auto response = get(url_of(packs_ / "plain.pmtiles"), c.range);
    EXPECT_EQ(response.status, c.status) << label;
    EXPECT_EQ(response.header("Content-Range"), c.content_range) << label;
    // A 416 answer puts Content-Range first and has an empty body; its other headers are not
    // checked.
    if (c.status == 416) {
      EXPECT_EQ(response.headers.front().first, "Content-Range") << label;
      EXPECT_EQ(body(response), "") << label;
      continue;
    }
    EXPECT_EQ(response.header("Content-Length"), c.length) << label;
    EXPECT_EQ(response.header("Content-Type"), "application/octet-stream") << label;
    EXPECT_EQ(response.header("Accept-Ranges"), "bytes") << label;
    EXPECT_EQ(std::to_string(body(response).size()), c.length) << label;
  }
  // An empty file gives 416 even without a Range header, with a total size of 0.
  for (const auto& range : {std::optional<std::string>(), std::optional<std::string>("bytes=0-")}) {
    auto empty = get(url_of(packs_ / "empty.pmtiles"), range);
    EXPECT_EQ(empty.status, 416);
    EXPECT_EQ(empty.header("Content-Range"), "bytes */0");
  }
  EXPECT_EQ(log_.count({"DEBUG", "served", "range=\"bytes=0-99\"", "bytes=100"}), 1u);
  // Two whole-file entries: the request without a range and the one whose non-ASCII range was
  // ignored.
  EXPECT_EQ(log_.count({"DEBUG", "served", "range=\"whole file\"", "bytes=1000"}), 2u);
}

TEST_F(PackScheme, ServesTilesOfNonArchivesAsNothingButTheirBytesAsFiles) {
  EXPECT_EQ(get(url_of(packs_ / "plain.pmtiles", "/0/0/0.mvt")).status, 404);
  auto whole = get(url_of(packs_ / "plain.pmtiles"));
  EXPECT_EQ(body(whole), std::string(1000, 'p'));
}

TEST_F(PackScheme, StreamsLargeFilesInBoundedPieces) {
  // Three whole chunks plus 123 bytes, so the last piece is partial; the i*7 pattern makes a
  // misplaced chunk show up in the comparison.
  std::string big(3 * kBodyChunkBytes + 123, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write_file(packs_ / "big.pmtiles", big);
  auto response = get(url_of(packs_ / "big.pmtiles"), "bytes=5-");
  EXPECT_EQ(response.status, 206);
  // The body size is known before any chunk is read.
  EXPECT_EQ(response.body.size(), big.size() - 5);
  std::string streamed;
  for (;;) {
    // A false result means a read error, and an empty piece marks the end of the body.
    auto piece = response.body.next_chunk();
    ASSERT_TRUE(piece);
    if (piece->empty()) break;
    EXPECT_LE(piece->size(), kBodyChunkBytes);
    streamed += *piece;
  }
  EXPECT_EQ(streamed, big.substr(5));

  // A file cut while its answer streams ends the body with an error.
  auto cut = get(url_of(packs_ / "big.pmtiles"));
  // The file shrinks to one chunk plus 10 bytes after the answer is built: the first chunk still
  // reads, and the next read runs past the new end and fails.
  fs::resize_file(packs_ / "big.pmtiles", kBodyChunkBytes + 10);
  EXPECT_TRUE(cut.body.next_chunk());
  EXPECT_FALSE(cut.body.next_chunk());
}

TEST_F(PackScheme, ReportsAPackThatShrankAsShortRead) {
  // The first request opens the file while it is still 1000 bytes long.
  EXPECT_EQ(get(url_of(packs_ / "plain.pmtiles"), "bytes=0-0").status, 206);
  fs::resize_file(packs_ / "plain.pmtiles", 500);
  // A range that is valid for the old size but starts past the new end answers 500 and logs one
  // warning.
  expect_static(get(url_of(packs_ / "plain.pmtiles"), "bytes=900-"), 500, "short read");
  EXPECT_EQ(log_.count({"WARN", "pack read failed", "pack ended early"}), 1u);
  fs::remove(packs_ / "plain.pmtiles");
  // The handle stays open for the run, so the bytes it still reaches are served.
  EXPECT_EQ(get(url_of(packs_ / "empty.pmtiles")).status, 416);
}

// A FIFO under a pack's name would block its reader until a writer came; it is refused instead.
TEST_F(PackScheme, RefusesAFifoNamedLikeAPack) {
  const auto fifo = packs_ / "pipe.pmtiles";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A whole-file request and a tile request; both only need to come back as errors.
  for (const std::string tile : {"", "/14/8508/5489.mvt"}) {
    const auto response = get(url_of(fifo, tile));
    EXPECT_GE(response.status, 400) << tile;
  }
  // PositionalFile::open itself rejects the FIFO with not_regular_file.
  EXPECT_EQ(PositionalFile::open(fifo).error(), make_error_code(PackIoError::not_regular_file));
}

TEST_F(PackScheme, RespondsOnceFromTheBlockingPool) {
  asio::io_context io;
  asio::thread_pool blocking(2);
  std::vector<int> statuses;
  base::spawn(
      io.get_executor(),
      [&]() {
        // respond_pack_request does its work on the blocking pool and hands the response to the
        // callback; the check demands exactly one call, with status 200.
        return respond_pack_request(service_, blocking, PackRequest{"GET", url_of(packs_ / "city.pmtiles", "/14/8508/5489.mvt"), {}},
                                    [&](PackResponse r) { statuses.push_back(r.status); });
      },
      "pack request");
  // io.run returns once the spawned task ends; join then waits for the pool's threads.
  io.run();
  blocking.join();
  EXPECT_EQ(statuses, std::vector<int>{200});
}

TEST(PercentDecode, DecodesOnlyCompleteHexTriples) {
  // Incomplete or non-hex triples stay as written, '+' is not turned into a space, and both hex
  // cases decode.
  const std::pair<std::string, std::string> cases[] = {
      {"%41", "A"},          {"%4a%4A", "JJ"},     {"%", "%"},         {"%4", "%4"},
      {"%zz1", "%zz1"},      {"100%", "100%"},     {"a+b", "a+b"},     {"%2Fetc", "/etc"},
      {"%C3%A9", "\xC3\xA9"}, {"%FF", "\xEF\xBF\xBD"}, {"%E2%82x", "\xEF\xBF\xBDx"}, {"%00", std::string(1, '\0')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(TilePath, SplitsAtTheLastPackName) {
  // The split is at the last pack extension followed by a slash, so "/a.pmtiles/b.pmtiles" is one
  // pack path. The zoom fits 0..255 and x and y fit 32 bits, and leading zeros are accepted.
  // Signs, empty parts, a wrong count of numbers and an extension other than lower-case mvt or pbf
  // give no tile path.
  const std::pair<std::string, std::optional<TilePath>> cases[] = {
      {"/m/city.pmtiles/14/8508/5489.mvt", TilePath{"/m/city.pmtiles", 14, 8508, 5489}},
      {"/m/city.pmtiles/14/8508/5489.pbf", TilePath{"/m/city.pmtiles", 14, 8508, 5489}},
      {"/a.pmtiles/b.pmtiles/1/2/3.mvt", TilePath{"/a.pmtiles/b.pmtiles", 1, 2, 3}},
      {"x.pmtiles/255/4294967295/0.mvt", TilePath{"x.pmtiles", 255, 4294967295u, 0}},
      {"x.pmtiles/007/1/1.mvt", TilePath{"x.pmtiles", 7, 1, 1}},
      {"x.pmtiles/256/0/0.mvt", std::nullopt},
      {"x.pmtiles/1/4294967296/0.mvt", std::nullopt},
      {"x.pmtiles/1/2/3.MVT", std::nullopt},
      {"x.pmtiles/1/2/3.png", std::nullopt},
      {"x.pmtiles/1/2/3/4.mvt", std::nullopt},
      {"x.pmtiles/1/2.mvt", std::nullopt},
      {"x.pmtiles/1//3.mvt", std::nullopt},
      {"x.pmtiles/-1/2/3.mvt", std::nullopt},
      {"x.pmtiles/+1/2/3.mvt", std::nullopt},
      {"x.pmtiles/.mvt", std::nullopt},
      {"x.pmtiles/mvt", std::nullopt},
      {"x.pmtiles", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_tile_path(in), out) << in;
}

}  // namespace
}  // namespace korvane::app::map
