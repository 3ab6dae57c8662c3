/*
 * Runs the route commands through a RoutingHarness against the Neubrandenburg road pack and small
 * packs built on the spot. It covers planning routes whose legs follow roads or fall back to
 * straight lines with a reason, choosing which pack names a plan, rejecting bad input, snapping a
 * waypoint within a radius and listing installed packs. Two plan answers are also compared byte
 * for byte with stored page fixtures.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app/commands/route_commands.hpp"
#include "core/roads/pack_writer.hpp"
#include "core/route_geometry_check.hpp"
#include "routing_harness.hpp"

namespace korvane::app {
namespace {

using testing::file_bytes;
using testing::fixture_pack;
using testing::RoutingHarness;
using testing::ScopedEnv;
using testing::waypoints;

// berlin and potsdam lie outside the pack, as the no_pack leg between them shows.
constexpr std::pair<double, double> station{53.562029, 13.261358};
constexpr std::pair<double, double> market{53.5577, 13.2612};
constexpr std::pair<double, double> ring_road{53.5530, 13.2650};
constexpr std::pair<double, double> cut_off{53.547599, 13.198049};  // no driving path from the market
constexpr std::pair<double, double> lake{53.4950, 13.2050};         // Tollensesee, far from any road
constexpr std::pair<double, double> berlin{52.52, 13.40};
constexpr std::pair<double, double> potsdam{52.40, 13.06};

// Compares an answer with its page fixture byte for byte; KORVANE_WRITE_PAGE_FIXTURES=1 writes it.
void expect_page_fixture(const std::string& answer, const std::string& name) {
  const auto path = std::filesystem::path(KORVANE_SOURCE_DIR) / "tests/fixtures/page" / (name + ".json");
  // Any value of the variable, even 0, rewrites the fixture, since only its presence is tested;
  // the comparison below then checks against what was just written.
  if (std::getenv("KORVANE_WRITE_PAGE_FIXTURES")) std::ofstream(path, std::ios::binary) << answer << "\n";
  EXPECT_EQ(answer + "\n", file_bytes(path)) << name;
}

class RouteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // file_bytes gives an empty string for a missing file, so an absent pack stops the test with
    // its explanation.
    KORVANE_REQUIRE(!file_bytes(fixture_pack("neubrandenburg")).empty(),
                    core::roads::test::missing_pack_text("neubrandenburg"));
  }
  // Keeps KORVANE_PACK_CATALOGUE empty while each test runs.
  ScopedEnv no_catalogue_{"KORVANE_PACK_CATALOGUE", ""};
};

TEST_F(RouteCommands, PlanRouteFollowsTheRoadsOfTheInstalledPack) {
  RoutingHarness harness;
  harness.install("neubrandenburg", "neubrandenburg.rgraph");
  const auto answer =
      harness.call("plan_route", {{"waypoints", waypoints({station, market, ring_road})}, {"mode", "driving"}});
  ASSERT_TRUE(answer.ok) << answer.json;
  expect_page_fixture(answer.json, "plan_route_routed");

  const auto plan = nlohmann::json::parse(answer.json);
  ASSERT_EQ(plan.at("legs").size(), 2u);
  EXPECT_EQ(plan.at("pack"), "Neubrandenburg");
  EXPECT_EQ(plan.at("attribution"), "© OpenStreetMap contributors");
  std::uint64_t previous = 0;
  // Legs chain: the first starts at point 0, each later one starts where the previous ended, and
  // the last ends at the final point.
  for (const auto& leg : plan.at("legs")) {
    EXPECT_EQ(leg.at("kind"), "routed");
    EXPECT_FALSE(leg.contains("reason"));
    EXPECT_EQ(leg.at("from"), previous);
    previous = leg.at("to");
  }
  EXPECT_EQ(previous + 1, plan.at("points").size());
  std::vector<core::Coordinate> points;
  for (const auto& p : plan.at("points")) points.push_back({p.at("latitude"), p.at("longitude")});
  const auto graph = core::roads::test::fixture_graph("neubrandenburg");
  // No step along the returned points may be reported off road, measured against the pack's
  // longest segment.
  const auto fault = core::router::test::off_road_step(*graph, points, core::router::test::longest_segment_m(*graph));
  EXPECT_FALSE(fault) << *fault;
}

TEST_F(RouteCommands, LegsThatCannotFollowRoadsRunStraightWithTheirReason) {
  RoutingHarness harness;
  harness.install("neubrandenburg", "neubrandenburg.rgraph");
  const auto answer = harness.call(
      "plan_route", {{"waypoints", waypoints({station, market, cut_off, lake, berlin, potsdam})}, {"mode", "driving"}});
  ASSERT_TRUE(answer.ok) << answer.json;
  expect_page_fixture(answer.json, "plan_route_direct");
  const auto plan = nlohmann::json::parse(answer.json);
  std::vector<std::string> kinds;
  // Uses a leg's reason if it has one, else its kind, so the routed leg reads "routed".
  for (const auto& leg : plan.at("legs")) kinds.push_back(leg.value("reason", leg.at("kind").get<std::string>()));
  EXPECT_EQ(kinds, (std::vector<std::string>{"routed", "no_path_found", "no_road_nearby", "no_road_nearby", "no_pack"}));
  EXPECT_EQ(plan.at("pack"), "Neubrandenburg");
  // A direct leg after a routed one starts at the routed leg's snapped end and steps to the waypoint.
  const auto& second = plan.at("legs").at(1);
  EXPECT_EQ(second.at("to").get<int>() - second.at("from").get<int>(), 2);
  // The last point is potsdam exactly as given, not snapped.
  EXPECT_EQ(plan.at("points").back(), (nlohmann::json{{"latitude", potsdam.first}, {"longitude", potsdam.second}}));
}

TEST_F(RouteCommands, ThePackThatRoutedMostLegsNamesThePlan) {
  // Two one-street packs far apart; ties go to the name that sorts first.
  RoutingHarness harness;
  const auto street = [&](const std::string& name, double latitude) {
    // Builds a one-street pack: a single residential edge along the given latitude from longitude
    // 13.2 to 13.21, stored as integers in 1e-7 degree units with longitude first, and written
    // into the harness's packs folder.
    core::roads::PackContents contents;
    contents.name = name;
    contents.attribution = "credit " + name;
    contents.class_table = {"residential"};
    core::roads::PackEdgeInput edge;
    edge.points = {{132'000'000, static_cast<std::int32_t>(latitude * 1e7)},
                   {132'100'000, static_cast<std::int32_t>(latitude * 1e7)}};
    contents.edges.push_back(edge);
    const auto bytes = core::roads::encode_road_pack(contents);
    std::ofstream(harness.packs() / (name + ".rgraph"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  };
  street("b", 53.50);
  street("a", 53.60);
  // b1 to b3 lie on street b, and a1 and a2 on street a, about 11 km north.
  const std::pair<double, double> b1{53.50, 13.201}, b2{53.50, 13.205}, b3{53.50, 13.209}, a1{53.60, 13.201},
      a2{53.60, 13.205};
  struct Case {
    nlohmann::json points;
    const char* pack;
  } cases[] = {
      {waypoints({b1, b2, b3, a1, a2}), "b"},  // b routes two legs, a one
      {waypoints({b1, b2, a1, a2}), "a"},      // one each: a sorts first
      {waypoints({b1, a1}), nullptr},          // nothing routed, though both packs were tried
  };
  // In the first list, b1-b2 and b2-b3 route on b, b3-a1 crosses between packs, and a1-a2 routes
  // on a; the second list routes one leg on each.
  for (const Case& c : cases) {
    const auto plan = nlohmann::json::parse(harness.call("plan_route", {{"waypoints", c.points}, {"mode", "walking"}}).json);
    if (c.pack) {
      EXPECT_EQ(plan.at("pack"), c.pack);
      EXPECT_EQ(plan.at("attribution"), std::string("credit ") + c.pack);
    } else {
      EXPECT_TRUE(plan.at("pack").is_null());
      EXPECT_TRUE(plan.at("attribution").is_null());
      // With nothing routed, both pack fields are null and the single leg has no road nearby.
      EXPECT_EQ(plan.at("legs").at(0).at("reason"), "no_road_nearby");
    }
  }
}

TEST_F(RouteCommands, ShortListsRepeatedPointsAndRejections) {
  RoutingHarness harness;
  const auto plan = [&](const nlohmann::json& points) {
    return harness.call("plan_route", {{"waypoints", points}, {"mode", "walking"}});
  };
  // No pack is installed here. No waypoints or a single one give no legs, and lengths are written
  // as 0.0.
  EXPECT_EQ(plan(nlohmann::json::array()).json, R"({"points":[],"legs":[],"length_m":0.0,"pack":null,"attribution":null})");
  EXPECT_EQ(plan(waypoints({berlin})).json,
            R"({"points":[{"latitude":52.52,"longitude":13.4}],"legs":[],"length_m":0.0,"pack":null,"attribution":null})");
  // Two equal points collapse to one, joined by a zero-length direct leg from 0 to 0; later in a
  // list the same happens, giving a leg from 1 to 1.
  EXPECT_EQ(plan(waypoints({berlin, berlin})).json,
            R"({"points":[{"latitude":52.52,"longitude":13.4}],"legs":[{"from":0,"to":0,"length_m":0.0,"kind":"direct","reason":"no_pack"}],"length_m":0.0,"pack":null,"attribution":null})");
  const auto repeated = nlohmann::json::parse(plan(waypoints({potsdam, berlin, berlin})).json);
  EXPECT_EQ(repeated.at("legs").at(1), (nlohmann::json{{"from", 1}, {"to", 1}, {"length_m", 0.0}, {"kind", "direct"}, {"reason", "no_pack"}}));
  // The corners of the valid range are accepted.
  EXPECT_TRUE(plan(waypoints({{90, -180}, {-90, 180}})).ok);

  const auto rejected = plan(waypoints({berlin, {90.5, 13}, {100, 13}}));
  EXPECT_FALSE(rejected.ok);
  // Only the first bad waypoint, latitude 90.5, is reported; 100 is never mentioned.
  EXPECT_EQ(rejected.json,
            R"({"kind":"invalid_coordinate","message":"That coordinate is out of range: latitude 90.5 is outside -90..=90","hint":"Pick a point on the map.","transient":false})");
  nlohmann::json many = nlohmann::json::array();
  // 1001 identical points, 0 through 1000, are refused.
  for (int i = 0; i <= 1000; ++i) many.push_back({{"latitude", 52.5}, {"longitude", 13.4}});
  const auto too_many = plan(many);
  EXPECT_FALSE(too_many.ok);
  EXPECT_EQ(nlohmann::json::parse(too_many.json).at("kind"), "route_too_many_points");
  const auto flying = harness.call("plan_route", {{"waypoints", waypoints({berlin})}, {"mode", "flying"}});
  EXPECT_FALSE(flying.ok);
  EXPECT_NE(flying.json.find("invalid args `mode` for command `plan_route`"), std::string::npos);
}

TEST_F(RouteCommands, SnapWaypointWithinItsRadius) {
  RoutingHarness harness;
  harness.install("neubrandenburg", "neubrandenburg.rgraph");
  // A point about 40 m from the nearest walkable road.
  const auto snap = [&](std::pair<double, double> at, nlohmann::json within) {
    nlohmann::json arguments = {{"coordinate", {{"latitude", at.first}, {"longitude", at.second}}}, {"mode", "walking"}};
    // Passing a discarded json value leaves within out of the arguments, so the default radius
    // applies.
    if (!within.is_discarded()) arguments["within"] = within;
    const auto answer = harness.call("snap_waypoint", arguments);
    EXPECT_TRUE(answer.ok) << answer.json;
    return nlohmann::json::parse(answer.json);
  };
  const auto on_road = snap(market, 25);
  ASSERT_TRUE(on_road.is_object());
  const double offset = on_road.at("offset_m");
  EXPECT_LE(offset, 25);
  // The radius: absent 25 m, at least 1 m, at most 500 m.
  EXPECT_TRUE(snap(market, nlohmann::json(nlohmann::json::value_t::discarded)).is_object());
  // Both 0 and -5 are raised to the 1 m floor, so they snap only when the road lies within 1 m.
  EXPECT_EQ(snap(market, 0).is_object(), offset <= 1);
  EXPECT_EQ(snap(market, -5).is_object(), offset <= 1);
  EXPECT_TRUE(snap(lake, 900).is_null());
  EXPECT_TRUE(snap(berlin, 500).is_null());
  // An invalid coordinate is refused with an error rather than answered with null.
  const auto refused = harness.call("snap_waypoint", {{"coordinate", {{"latitude", 91}, {"longitude", 0}}}, {"mode", "walking"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("latitude 91 is outside"), std::string::npos);
}

TEST_F(RouteCommands, RoadPacksListsTheInstalledPacks) {
  RoutingHarness harness;
  // An empty packs folder lists as an empty array.
  EXPECT_EQ(harness.call("road_packs", nlohmann::json::object()).json, "[]");
  harness.install("neubrandenburg", "neubrandenburg.rgraph");
  const auto packs = nlohmann::json::parse(harness.call("road_packs", nlohmann::json::object()).json);
  ASSERT_EQ(packs.size(), 1u);
  const auto& pack = packs[0];
  // The name comes from the pack's contents, not its file name.
  EXPECT_EQ(pack.at("name"), "Neubrandenburg");
  EXPECT_EQ(pack.at("source"), "neubrandenburg.osm.pbf");
  EXPECT_EQ(pack.at("bounds").size(), 4u);
  EXPECT_GT(pack.at("edge_count"), 5000);
  EXPECT_EQ(pack.at("built_unix"), 0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : pack.items()) keys.push_back(key);
  // Each pack is written with exactly eight members.
  EXPECT_EQ(keys.size(), 8u);
}

}  // namespace
}  // namespace korvane::app
