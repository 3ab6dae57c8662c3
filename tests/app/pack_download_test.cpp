#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "app/graphs/pack_download.hpp"
#include "routing_harness.hpp"
#include "support/http_standin.hpp"
#include "support/required.hpp"

namespace korvane::app::graphs {
namespace {

using app::testing::file_bytes;
using app::testing::fixture_pack;
using app::testing::LogCapture;
using app::testing::RoutingHarness;
using app::testing::ScopedEnv;
using app::testing::waypoints;
using korvane::testing::HttpStandIn;
using korvane::testing::ScriptedResponse;

// Two points in Neubrandenburg: the railway station and the market square.
const nlohmann::json city_route = waypoints({{53.562029, 13.261358}, {53.5577, 13.2612}});
const std::vector<core::Coordinate> city_points = {{53.562029, 13.261358}, {53.5577, 13.2612}};

class PackDownload : public ::testing::Test {
 protected:
  // The fixture pack must exist, or the test stops with a message naming it. The catalogue
  // variable sits in an optional so a test can reset it.
  void SetUp() override {
    pack_ = file_bytes(fixture_pack("neubrandenburg"));
    KORVANE_REQUIRE(!pack_.empty(), core::roads::test::missing_pack_text("neubrandenburg"));
    catalogue_env_.emplace("KORVANE_PACK_CATALOGUE", server_.url("/packs/index.json"));
  }

  // The catalogue packbuild wrote beside the fixture, pointing at the stand-in.
  std::string catalogue(const std::string& pack_path = "/packs/neubrandenburg.rgraph") const {
    std::ifstream in(fixture_pack("neubrandenburg").replace_extension(".json"));
    auto document = nlohmann::ordered_json::parse(in);
    document["packs"][0]["url"] = server_.url(pack_path);
    return document.dump();
  }

  void serve(ScriptedResponse pack) {
    // The ETag lets a later refresh ask conditionally.
    server_.route("GET", "/packs/index.json", ScriptedResponse{200, {{"ETag", "\"v1\""}}, catalogue()});
    server_.route("GET", "/packs/neubrandenburg.rgraph", std::move(pack));
  }

  std::size_t requests_for(const std::string& target) const {
    std::size_t count = 0;
    for (const auto& request : server_.requests()) count += request.target == target;
    return count;
  }

  // Payloads are compared as strings, so key order matters. bytes is the fixture size, and reason
  // defaults to the literal JSON null.
  std::string event(const std::string& state, const std::string& reason = "null") const {
    return R"({"state":")" + state + R"(","name":"Neubrandenburg","slug":"neubrandenburg","bytes":)" +
           std::to_string(pack_.size()) + R"(,"reason":)" + reason + "}";
  }

  static std::vector<std::string> payloads(const RoutingHarness& harness) {
    std::vector<std::string> out;
    for (const auto& e : harness.events()) {
      if (e.name == pack_download_event) out.push_back(e.payload);
    }
    return out;
  }

  // at() throws if legs, its first entry or kind is missing.
  static std::string first_leg_kind(const Answer& answer) {
    return nlohmann::json::parse(answer.json).at("legs").at(0).at("kind").get<std::string>();
  }

  HttpStandIn server_;
  std::string pack_;
  std::optional<ScopedEnv> catalogue_env_;
};

// The first plan downloads, emits "downloading" then "ready", and installs bytes equal to the
// fixture with no .part left. A second plan in another mode reuses the installed pack, with no
// further request and no new event.
TEST_F(PackDownload, AMissingRegionIsDownloadedVerifiedInstalledAndRouted) {
  serve(ScriptedResponse{200, {}, pack_});
  RoutingHarness harness;
  const auto answer = harness.call("plan_route", {{"waypoints", city_route}, {"mode", "driving"}});
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(first_leg_kind(answer), "routed");
  EXPECT_EQ(nlohmann::json::parse(answer.json).at("pack"), "Neubrandenburg");
  EXPECT_EQ(payloads(harness), (std::vector<std::string>{event("downloading"), event("ready")}));
  EXPECT_EQ(file_bytes(harness.packs() / "neubrandenburg.rgraph"), pack_);
  EXPECT_FALSE(std::filesystem::exists(harness.packs() / "neubrandenburg.rgraph.part"));

  // The next plan uses the installed pack: no request, no event.
  ASSERT_TRUE(harness.call("plan_route", {{"waypoints", city_route}, {"mode", "walking"}}).ok);
  EXPECT_EQ(requests_for("/packs/neubrandenburg.rgraph"), 1u);
  EXPECT_EQ(requests_for("/packs/index.json"), 1u);
  EXPECT_EQ(payloads(harness).size(), 2u);
  // Each pack request asks for identity encoding only.
  for (const auto& request : server_.requests()) {
    if (request.target == "/packs/neubrandenburg.rgraph")
      EXPECT_EQ(request.header_values("accept-encoding"), std::vector<std::string>{"identity"}) << "its size is checked";
  }
}

// The pack answer is delayed 300 ms so both plans are in flight at once; they share one request
// and one pair of events.
TEST_F(PackDownload, TwoPlansAtOnceShareOneDownload) {
  serve(ScriptedResponse{200, {}, pack_, std::chrono::milliseconds(300)});
  RoutingHarness harness;
  auto first = std::async(std::launch::async,
                          [&] { return harness.call("plan_route", {{"waypoints", city_route}, {"mode", "driving"}}); });
  auto second = std::async(std::launch::async,
                           [&] { return harness.call("plan_route", {{"waypoints", city_route}, {"mode", "walking"}}); });
  const Answer answers[] = {first.get(), second.get()};
  for (const Answer& answer : answers) {
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(first_leg_kind(answer), "routed") << answer.json.substr(answer.json.find("\"legs\""));
  }
  EXPECT_EQ(requests_for("/packs/neubrandenburg.rgraph"), 1u);
  EXPECT_EQ(payloads(harness), (std::vector<std::string>{event("downloading"), event("ready")}));
}

// A 429 gives a transient pack_rate_limited. A 404, a body slower than the 500 ms limit, a body
// cut short, or a redirect to another origin give a transient pack_download_failed. A size over
// the 200000-byte limit, declared or streamed, gives a non-transient pack_corrupt, and an HTML
// page gives pack_not_a_pack.
TEST_F(PackDownload, EachFailureIsReportedOnceAndLeavesNoPartOrFinalFile) {
  HttpStandIn elsewhere;
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::string kind;
    bool transient;
  } cases[] = {
      {"rate limited", ScriptedResponse{429, {}, "slow down"}, "pack_rate_limited", true},
      {"not found", ScriptedResponse{404, {}, "gone"}, "pack_download_failed", true},
      {"time-out", ScriptedResponse{200, {}, pack_, std::chrono::milliseconds(1500)}, "pack_download_failed", true},
      {"cut short", ScriptedResponse{200, {}, pack_.substr(0, 150'000), {}, std::size_t{1000}}, "pack_download_failed",
       true},
      {"declared too large", ScriptedResponse{200, {{"Content-Length", "200001"}}, ""}, "pack_corrupt", false},
      {"streams too large", ScriptedResponse{200, {}, pack_, {}, {}, false}, "pack_corrupt", false},
      {"not a pack", ScriptedResponse{200, {}, "<html>maintenance</html>"}, "pack_not_a_pack", false},
      {"redirected away", ScriptedResponse{302, {{"Location", elsewhere.url("/neubrandenburg.rgraph")}}, ""},
       "pack_download_failed", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answer);
    DownloadLimits limits;
    limits.pack_timeout = std::chrono::milliseconds(500);
    limits.pack_max_bytes = 200'000;  // below the fixture's size, above the other bodies
    RoutingHarness harness(limits);
    const auto answer = harness.call("plan_route", {{"waypoints", city_route}, {"mode", "driving"}});
    ASSERT_TRUE(answer.ok) << answer.json;
    const auto plan = nlohmann::json::parse(answer.json);
    // A failed download still answers the plan: the leg reports no_pack and pack is null.
    EXPECT_EQ(plan.at("legs").at(0).at("reason"), "no_pack");
    EXPECT_TRUE(plan.at("pack").is_null());
    const auto sent = payloads(harness);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], event("downloading"));
    const auto failed = nlohmann::json::parse(sent[1]);
    EXPECT_EQ(failed.at("state"), "failed");
    EXPECT_EQ(failed.at("reason").at("kind"), c.kind);
    EXPECT_EQ(failed.at("reason").at("transient"), c.transient);
    EXPECT_FALSE(std::filesystem::exists(harness.packs() / "neubrandenburg.rgraph.part"));
    EXPECT_FALSE(std::filesystem::exists(harness.packs() / "neubrandenburg.rgraph"));
  }
  // The redirect target is never contacted.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(PackDownload, FailureRecordsForThePage) {
  // The "failed" payloads of the size limit and of a rate-limited server, byte for byte.
  const auto check = [&](ScriptedResponse answer, const std::string& fixture) {
    serve(std::move(answer));
    DownloadLimits limits;
    limits.pack_max_bytes = 200'000;
    RoutingHarness harness(limits);
    ASSERT_TRUE(harness.call("plan_route", {{"waypoints", city_route}, {"mode", "driving"}}).ok);
    const auto sent = payloads(harness);
    ASSERT_EQ(sent.size(), 2u);
    const auto expected = file_bytes(std::filesystem::path(KORVANE_SOURCE_DIR) / "tests/fixtures/page" / fixture);
    // The fixture does not depend on the pack's size.
    std::string actual = sent[1];
    const std::string bytes = "\"bytes\":" + std::to_string(pack_.size()) + ",";
    // The count must be found first, since replace at npos would throw. Swapping it for 1234567
    // and adding the trailing newline makes the string match the stored fixture.
    ASSERT_NE(actual.find(bytes), std::string::npos);
    actual.replace(actual.find(bytes), bytes.size(), "\"bytes\":1234567,");
    EXPECT_EQ(actual + "\n", expected) << fixture;
  };
  check(ScriptedResponse{200, {{"Content-Length", "200001"}}, ""}, "packs_download_failed_too_large.json");
  check(ScriptedResponse{429, {}, ""}, "packs_download_failed_rate_limited.json");
}

// After a failure the slug is not retried at 299 s, and no event is sent. At 300 s the next plan
// requests it again and, with the pack now served, routes and reports ready.
TEST_F(PackDownload, AFailedSlugCoolsDownForFiveMinutes) {
  serve(ScriptedResponse{404, {}, ""});
  RoutingHarness harness;
  ASSERT_TRUE(harness.call("plan_route", {{"waypoints", city_route}, {"mode", "driving"}}).ok);
  ASSERT_EQ(requests_for("/packs/neubrandenburg.rgraph"), 1u);
  harness.clock().advance(std::chrono::seconds(299));
  ASSERT_TRUE(harness.call("plan_route", {{"waypoints", city_route}, {"mode", "driving"}}).ok);
  EXPECT_EQ(requests_for("/packs/neubrandenburg.rgraph"), 1u);
  EXPECT_EQ(payloads(harness).size(), 2u);

  server_.route("GET", "/packs/neubrandenburg.rgraph", ScriptedResponse{200, {}, pack_});
  harness.clock().advance(std::chrono::seconds(1));
  const auto answer = harness.call("plan_route", {{"waypoints", city_route}, {"mode", "driving"}});
  EXPECT_EQ(first_leg_kind(answer), "routed");
  EXPECT_EQ(requests_for("/packs/neubrandenburg.rgraph"), 2u);
  EXPECT_EQ(payloads(harness).back(), event("ready"));
}

// The downloaded pack is not in the listing, yet the second plan finds it on disk instead of
// downloading again.
TEST_F(PackDownload, AnInstalledPackHiddenByTheOverrideIsUsedBeforeDownloadingAgain) {
  serve(ScriptedResponse{200, {}, pack_});
  RoutingHarness harness;
  // KORVANE_ROAD_PACK names another pack, so the listing never shows the downloaded one.
  ScopedEnv single("KORVANE_ROAD_PACK", fixture_pack("liechtenstein").string());
  for (const char* mode : {"driving", "walking"}) {
    const auto answer = harness.call("plan_route", {{"waypoints", city_route}, {"mode", mode}});
    EXPECT_EQ(first_leg_kind(answer), "routed");
  }
  EXPECT_EQ(requests_for("/packs/neubrandenburg.rgraph"), 1u);
}

TEST_F(PackDownload, CatalogueAnswersAreRememberedAndAskedAgainConditionally) {
  server_.route("GET", "/packs/index.json",
                std::vector<ScriptedResponse>{{200, {{"ETag", "\"v1\""}}, catalogue()},
                                              {304, {}, ""},
                                              {429, {}, ""},
                                              {500, {}, ""},
                                              {200, {}, R"({"packs":[]})"}});
  RoutingHarness harness;
  const auto fetch = [&] {
    return harness.run<std::vector<Published>>([&] { return fetch_catalogue(harness.graphs(), harness.app()); });
  };
  const auto asked = [&] { return requests_for("/packs/index.json"); };
  EXPECT_EQ(fetch().size(), 1u);
  EXPECT_EQ(fetch().size(), 1u);
  EXPECT_EQ(asked(), 1u);  // fresh for an hour

  harness.clock().advance(std::chrono::seconds(3600));
  EXPECT_EQ(fetch().size(), 1u);  // 304 keeps the entries
  ASSERT_EQ(asked(), 2u);
  EXPECT_EQ(server_.requests().back().header_values("If-None-Match"), std::vector<std::string>{"\"v1\""});

  harness.clock().advance(std::chrono::seconds(3600));
  EXPECT_EQ(fetch().size(), 1u);  // 429 keeps the entries for 61 s
  harness.clock().advance(std::chrono::seconds(60));
  EXPECT_EQ(fetch().size(), 1u);
  EXPECT_EQ(asked(), 3u);
  harness.clock().advance(std::chrono::seconds(1));
  EXPECT_EQ(fetch().size(), 1u);  // 500: the previous entries keep serving, for about a minute
  EXPECT_EQ(asked(), 4u);
  harness.clock().advance(std::chrono::seconds(61));
  EXPECT_EQ(fetch().size(), 0u);
  EXPECT_EQ(asked(), 5u);
}

// An entry on a foreign origin and one with an uppercase slug are refused, leaving one entry. A
// body over 1000 bytes, declared or streamed, a packs object instead of a list, and a redirect
// away each give no entries and one matching log line.
TEST_F(PackDownload, CatalogueLimitsOriginsAndRefusedEntries) {
  HttpStandIn elsewhere;
  auto document = nlohmann::ordered_json::parse(catalogue());
  auto foreign = document["packs"][0];
  foreign["slug"] = "foreign";
  foreign["url"] = elsewhere.url("/foreign.rgraph");
  auto upper = document["packs"][0];
  upper["slug"] = "Upper";
  document["packs"].push_back(foreign);
  document["packs"].push_back(upper);
  // padded is 912 bytes, under the 1000-byte limit, but two copies make 1824, so the size must be
  // caught while streaming without any declared length.
  const std::string padded = std::string(900, ' ') + R"({"packs":[]})";
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::size_t entries;
    const char* logged;
  } cases[] = {
      {"refused entries", ScriptedResponse{200, {}, document.dump()}, 1, "pack catalogue entries refused"},
      {"declared too large", ScriptedResponse{200, {{"Content-Length", "1001"}}, ""}, 0,
       "pack catalogue is implausibly large"},
      {"streams too large", ScriptedResponse{200, {}, padded + padded, {}, {}, false}, 0,
       "pack catalogue is implausibly large"},
      {"not a catalogue", ScriptedResponse{200, {}, R"({"packs":{}})"}, 0, "pack catalogue could not be read"},
      {"redirected away", ScriptedResponse{302, {{"Location", elsewhere.url("/packs/index.json")}}, ""}, 0,
       "pack catalogue unreachable"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("GET", "/packs/index.json", c.answer);
    DownloadLimits limits;
    limits.catalogue_max_bytes = 1000;
    // The raised limit keeps size out of this row, so only the entries themselves are judged.
    if (std::string_view(c.name) == "refused entries") limits.catalogue_max_bytes = 1 << 20;
    RoutingHarness harness(limits);
    LogCapture log;
    const auto entries =
        harness.run<std::vector<Published>>([&] { return fetch_catalogue(harness.graphs(), harness.app()); });
    EXPECT_EQ(entries.size(), c.entries);
    EXPECT_EQ(log.lines_containing(c.logged).size(), 1u);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(PackDownload, NoCatalogueAddressMeansNoRequest) {
  // Resetting first restores the previous value before the blank one is set. A blank address
  // counts as none, so nothing is requested and graphs().catalogue() stays empty.
  catalogue_env_.reset();
  ScopedEnv blank("KORVANE_PACK_CATALOGUE", "  ");
  serve(ScriptedResponse{200, {}, pack_});
  RoutingHarness harness;
  const auto answer = harness.call("plan_route", {{"waypoints", city_route}, {"mode", "driving"}});
  EXPECT_EQ(nlohmann::json::parse(answer.json).at("legs").at(0).at("reason"), "no_pack");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(harness.graphs().catalogue());
}

}  // namespace
}  // namespace korvane::app::graphs
