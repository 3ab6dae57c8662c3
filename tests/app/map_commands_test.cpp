// The map commands as the page calls them, through the dispatcher. The answers that the page's
// map view tests read are compared byte for byte with tests/fixtures/page/ (set
// KORVANE_WRITE_PAGE_FIXTURES=1 to rewrite them after a deliberate change).

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/host/app_host.hpp"
#include "app/map/coarse_location.hpp"
#include "base/build_config.hpp"
#include "fakes.hpp"
#include "map_source_support.hpp"
#include "support/http_standin.hpp"

namespace korvane::app {
namespace {

using korvane::testing::HttpStandIn;
using korvane::testing::ScriptedResponse;
using map::testing::Environment;
using map::testing::LogCapture;
using map::testing::TempFolder;
using map::testing::write_file;
using map::testing::write_pack;
using testing::RecordingNeighbours;

namespace fs = std::filesystem;

// Compares a command's JSON answer with tests/fixtures/page/<name>.json, byte for byte. Only the
// first character of the variable is checked, so "1" or "10" rewrites the fixture and "true" does
// not. When it rewrites, the file is written before it is read back, so that run always passes. A
// fixture that is missing reads as empty and fails the comparison.
void expect_page_fixture(const std::string& name, const std::string& answer) {
  const fs::path path = fs::path(KORVANE_SOURCE_DIR) / "tests" / "fixtures" / "page" / (name + ".json");
  if (const char* write = std::getenv("KORVANE_WRITE_PAGE_FIXTURES"); write && *write == '1') {
    fs::create_directories(path.parent_path());
    write_file(path, answer);
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream fixture;
  fixture << in.rdbuf();
  EXPECT_EQ(answer, fixture.str()) << name;
}

// Each test gets its own configuration root through XDG_CONFIG_HOME and its own packs folder. One
// AppHost with two workers is started over RecordingNeighbours before the test body runs.
class MapCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable is set before the host starts, so the host finds its configuration under the
    // temporary folder.
    env_.set("XDG_CONFIG_HOME", config_root_.path().string());
    fs::create_directories(config());
    // A relative packs folder keeps the pack paths in the answers the same on every machine;
    // one per test, since the tests may run side by side in one working folder.
    packs_ = fs::path("map-commands-packs") / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(packs_);
    fs::create_directories(packs_);
    // The packs folder is handed to the neighbours before start().
    neighbours_.packs_folder = packs_;
    host_.start();
  }
  // Only the relative packs folder needs removing here; config_root_ is a TempFolder.
  void TearDown() override { fs::remove_all(packs_); }

  // This is where the tests write tiles.json and map.json.
  fs::path config() const { return config_root_ / "com.korvane.desktop"; }

  // Every command is called with an empty JSON object as its arguments.
  Answer call(std::string_view name) const { return host_.call(name, nlohmann::json::object()); }

  fs::path packs_;
  Environment env_;
  TempFolder config_root_;
  RecordingNeighbours neighbours_;
  // Members are built in declaration order, so the host is built after neighbours_, whose
  // reference it is given, and is destroyed before it.
  AppHost host_{neighbours_, {.workers = 2, .blocking_threads = 2}};
};

TEST_F(MapCommands, MapSourceAnswersEachKindOfDescription) {
  // An empty endpoint gives the placeholder answer.
  env_.set("KORVANE_TILE_ENDPOINT", "");
  auto answer = call("map_source");
  ASSERT_TRUE(answer.ok);
  expect_page_fixture("map_source_placeholder", answer.json);

  map::testing::PackSpec alps{.min_zoom = 0, .max_zoom = 14, .bounds = std::array{5.9, 45.8, 10.5, 47.8},
                              .center = std::array{8.2, 46.8, 7.0},
                              .metadata = R"({"name":"Alps","attribution":"<a href=\"https://openmaptiles.org/\">© OpenMapTiles</a> © OpenStreetMap contributors"})"};
  // One pack has full header and metadata, and the other is a world overview build with only a top
  // zoom.
  write_pack(packs_ / "alps.pmtiles", alps);
  write_pack(packs_ / "world-overview-2025-06.pmtiles", {.max_zoom = 6});
  {
    HttpStandIn gone;
    env_.set("KORVANE_TILE_ENDPOINT", gone.url("/{z}/{x}/{y}.mvt"));
  }
  answer = call("map_source");
  ASSERT_TRUE(answer.ok);
  expect_page_fixture("map_source_pmtiles_offline", answer.json);

  // With the endpoint unset, tiles.json supplies streamed tiles and the packs stay, giving the
  // hybrid answer.
  env_.unset("KORVANE_TILE_ENDPOINT");
  write_file(config() / "tiles.json",
             R"({"tiles":["https://tiles.example.com/v1/{z}/{x}/{y}.mvt"],"max_zoom":15,"schema":"protomaps"})");
  answer = call("map_source");
  ASSERT_TRUE(answer.ok);
  expect_page_fixture("map_source_hybrid", answer.json);

  // tiles.json is still in place, so this answer shows map.json being used over it.
  write_file(config() / "map.json",
             R"({"kind":"xyz","schema":"openmaptiles","name":"Own tiles","tiles":["https://maps.example.org/{z}/{x}/{y}.pbf"],)"
             R"("sprite":"https://maps.example.org/sprite","min_zoom":0,"max_zoom":16,"tile_size":256,)"
             R"("attribution":"© Example","bounds":null,"center":[2.35,48.85,11]})");
  answer = call("map_source");
  ASSERT_TRUE(answer.ok);
  expect_page_fixture("map_source_file", answer.json);
}

TEST_F(MapCommands, MapNearAnswersThePositionOrNull) {
  LogCapture log;
  HttpStandIn service;
  // The nine replies are served to nine successive calls, in order.
  service.route("GET", "/near.json",
                std::vector<ScriptedResponse>{
                    {200, {}, R"({"latitude":46.95,"longitude":7.45,"precision":"city","country":"CH"})"},
                    {200, {}, R"({"latitude":90,"longitude":-180,"precision":"country"})"},
                    {204, {}, ""},
                    {404, {}, R"({"latitude":1,"longitude":2,"precision":"city"})"},
                    {500, {}, ""},
                    {200, {}, R"({"latitude":1,"longitude":2,"precision":"town"})"},
                    {200, {}, R"({"latitude":1,"longitude":2})"},
                    {200, {}, R"({"latitude":90.5,"longitude":2,"precision":"city"})"},
                    {200, {}, R"({"latitude":1,"latitude":1,"longitude":2,"precision":"city"})"},
                });
  // The surrounding spaces and tab are trimmed before the URL is used.
  env_.set("KORVANE_NEAR_URL", "  " + service.url("/near.json") + "\t");
  auto answer = call("map_near");
  ASSERT_TRUE(answer.ok);
  expect_page_fixture("map_near_city", answer.json);
  // Whole-number coordinates come back written as 90.0 and -180.0.
  EXPECT_EQ(call("map_near").json, R"({"latitude":90.0,"longitude":-180.0,"precision":"country"})");
  // These seven replies each answer null: 204, 404 even with a valid body, 500, an unknown
  // precision, a missing precision, latitude 90.5 out of range, and a duplicated key.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(call("map_near").json, "null") << i;
  // Nine requests for nine calls means no reply is retried.
  EXPECT_EQ(service.requests().size(), 9u);
  EXPECT_EQ(service.requests()[0].header_values("User-Agent"), std::vector<std::string>{"Korvane/" KORVANE_PROJECT_VERSION});
  EXPECT_EQ(log.count({"near.json"}), 0u);  // only an unreachable service is logged

  // A URL of only whitespace counts as unset, so there is no request and the count stays at nine.
  env_.set("KORVANE_NEAR_URL", " ");
  EXPECT_EQ(call("map_near").json, "null");
  EXPECT_EQ(service.requests().size(), 9u);

  env_.unset("KORVANE_NEAR_URL");
  // This branch is only checked in builds whose build_config has both URLs empty.
  if (base::build_config::near_url.empty() && base::build_config::tile_url.empty()) {
    EXPECT_EQ(map::near_url(), std::nullopt);  // not configured: no request at all
    EXPECT_EQ(call("map_near").json, "null");
  }
}

TEST_F(MapCommands, MapNearGivesUpOnASilentService) {
  LogCapture log;
  HttpStandIn service;
  // The reply is held back for 2000 ms. The call still answers null and is logged once as
  // unreachable.
  service.route("GET", "/near.json", ScriptedResponse{200, {}, "{}", std::chrono::milliseconds(2000)});
  env_.set("KORVANE_NEAR_URL", service.url("/near.json"));
  EXPECT_EQ(call("map_near").json, "null");
  EXPECT_EQ(log.count({"WARN", "near.json unreachable"}), 1u);
}

}  // namespace
}  // namespace korvane::app
