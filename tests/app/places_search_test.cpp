// Places search, reverse lookup and their requests, against loopback stand-ins for the geocoder
// and the OpenStreetMap query service.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "app/places/places_clients.hpp"
#include "app/places/search.hpp"
#include "support/async_test.hpp"
#include "support/http_standin.hpp"

namespace korvane::app::places {
namespace {

using korvane::testing::HttpStandIn;
using korvane::testing::RecordedRequest;
using korvane::testing::ScriptedResponse;

std::string collection(const std::string& features) {
  return R"({"type":"FeatureCollection","features":[)" + features + "]}";
}

// Coordinates go longitude first, as GeoJSON orders them, each printed by std::to_string with six
// decimals; extra is pasted raw into properties, so it must begin with a comma.
std::string place(const std::string& name, double latitude, double longitude, const std::string& extra = "") {
  return R"({"geometry":{"coordinates":[)" + std::to_string(longitude) + "," + std::to_string(latitude) +
         R"(]},"properties":{"name":")" + name + "\"" + extra + "}}";
}

const ScriptedResponse empty_answer{200, {}, collection(""), {}, {}};

class PlacesSearch : public ::testing::Test {
 protected:
  // Returns targets in recorded order, limited to one method unless method is empty.
  std::vector<std::string> targets(const std::string& method = "") const {
    std::vector<std::string> out;
    for (const auto& request : server_.requests()) {
      if (method.empty() || request.method == method) out.push_back(request.target);
    }
    return out;
  }

  std::expected<std::vector<PlaceResult>, AppError> search(const SearchRequest& request) {
    return korvane::testing::run_coroutine(search_places(clients_, pool_, request));
  }

  HttpStandIn server_;
  asio::thread_pool pool_{2};
  PlacesClients clients_{PlacesClients::Options{server_.url(), server_.url("/api/interpreter"),
                                                std::chrono::milliseconds(100)}};
};

// West, south, east, north.
const Bounds paris_view{2.2, 48.8, 2.5, 48.95};

TEST_F(PlacesSearch, TypedCoordinatesAnswerAtOnce) {
  // A typed pair answers without any request. It is labelled with five decimals and gets a
  // distance because a bias was given.
  const auto rows = search({"48.8584, 2.2945", CoordinateDto{48.85, 2.29}, std::nullopt, std::nullopt});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].label, "48.85840, 2.29450");
  EXPECT_EQ((*rows)[0].detail, "Coordinates");
  EXPECT_EQ((*rows)[0].kind, PlaceKind::coordinate);
  EXPECT_TRUE((*rows)[0].distance_metres.has_value());

  // Once the near-me phrase is removed, these leave nothing or a single letter, and each gives an
  // empty list without a request.
  for (const char* nothing : {"near me", "a near me", ""}) {
    const auto none = search({nothing, std::nullopt, paris_view, std::nullopt});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty()) << nothing;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(PlacesSearch, CategoryPhraseAsksTheQueryServiceOnce) {
  server_.route("POST", "/api/interpreter",
                ScriptedResponse{200, {}, R"({"elements":[{"lat":48.86,"lon":2.35,"tags":{"name":"Far Cafe"}},
                                          {"lat":48.851,"lon":2.291,"tags":{"name":"Near Cafe"}}]})"});
  // "Cafe NEAR ME" is stripped to a category. Rows come back nearest the bias first, so Near Cafe,
  // about 130 m away, leads Far Cafe, about 4.5 km away, and the geocoder is never asked.
  const auto rows = search({"Cafe NEAR ME", CoordinateDto{48.85, 2.29}, paris_view, 13});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].label, "Near Cafe");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header_values("Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
  // Decoded, the form reads
  // data=[out:json][timeout:20];(nwr["amenity"="cafe"](48.8,2.2,48.95,2.5););out center 60; so the
  // view is written south, west, north, east.
  EXPECT_EQ(requests[0].body,
            "data=%5Bout%3Ajson%5D%5Btimeout%3A20%5D%3B%28nwr%5B%22amenity%22%3D%22cafe%22%5D%2848.8%2C2.2%2C48.95%2C2.5"
            "%29%3B%29%3Bout+center+60%3B");
}

TEST_F(PlacesSearch, FailedCategoryQueryFallsBackToTheGeocoder) {
  // A 500 from the query service sends the search on to the geocoder, which still yields Cafe de
  // Flore.
  server_.route("POST", "/api/interpreter", ScriptedResponse{500, {}, "busy"});
  server_.route("GET", "/api", ScriptedResponse{200, {}, collection(place("Cafe de Flore", 48.854, 2.333))});
  const auto rows = search({"coffee", CoordinateDto{48.85, 2.29}, paris_view, std::nullopt});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].label, "Cafe de Flore");
  EXPECT_EQ(targets("GET").size(), 2u);  // the main search and the unbiased lookup
}

TEST_F(PlacesSearch, CategoryWithUnusableBoundsIsAnAddressSearch) {
  server_.route("GET", "/api", empty_answer);
  // West 10 lies east of east 9, so the box is unusable: no category query is sent and no request
  // carries a bbox.
  const auto rows = search({"cafe", std::nullopt, Bounds{10, 50, 9, 51}, std::nullopt});
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(targets("POST").empty());
  for (const auto& target : targets()) EXPECT_EQ(target.find("bbox"), std::string::npos) << target;
}

TEST_F(PlacesSearch, EmptyAnswerInsideTheBoundsWidensTheSearch) {
  server_.route("GET", "/api", std::vector<ScriptedResponse>{empty_answer});
  // The first request keeps the view as a bbox; after its empty answer the search asks twice more
  // without one.
  const auto rows = search({"Rue de Rivoli", std::nullopt, paris_view, std::nullopt});
  ASSERT_TRUE(rows.has_value());
  const auto sent = targets();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(targets("GET").size() == 3u);
  int with_box = 0;
  for (const auto& target : sent) with_box += target.find("bbox=") != std::string::npos;
  EXPECT_EQ(with_box, 1);  // the first main request only; no reverse lookup without a bias
  for (const auto& target : sent) EXPECT_FALSE(target.starts_with("/reverse"));
}

TEST_F(PlacesSearch, BiasLocalityIsLookedUpOnceAndReused) {
  // Only a target naming Springfield gets a row, so Oak Street appears only if the bias locality
  // was added to the query.
  server_.route("GET", "/api", [](const RecordedRequest& request) {
    if (request.target.find("Springfield") != std::string::npos) {
      return ScriptedResponse{200, {}, collection(place("Oak Street", 39.8, -89.6))};
    }
    return empty_answer;
  });
  server_.route("GET", "/reverse",
                ScriptedResponse{200, {}, collection(place("x", 39.8, -89.6, R"(,"city":"Springfield","state":"Springfield","country":" ")"))});
  const Bounds view{-90, 39, -89, 40};
  const auto first = search({"Oak Street", CoordinateDto{39.8, -89.6}, view, std::nullopt});
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].label, "Oak Street");

  // 30 km away: the cached locality is used, no second reverse request.
  const auto second = search({"Oak Street", CoordinateDto{39.8 + 0.27, -89.6}, view, std::nullopt});
  ASSERT_TRUE(second.has_value());
  int reverse = 0;
  int with_locality = 0;
  for (const auto& target : targets()) {
    reverse += target.starts_with("/reverse?lat=39.8&lon=-89.6&limit=1");
    with_locality += target.find("q=Oak+Street%2C+Springfield&") != std::string::npos;
  }
  // Across two searches there is one reverse request, at the first bias, and both main requests
  // carry the locality.
  EXPECT_EQ(reverse, 1);
  EXPECT_EQ(with_locality, 2);
}

TEST_F(PlacesSearch, UnreachableGeocoderIsTheOneError) {
  server_.route("GET", "/api", ScriptedResponse{503, {}, "down"});
  // The whole search fails with this error rather than returning an empty list.
  const auto rows = search({"Louvre", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind, "geocoder_unavailable");
  EXPECT_EQ(rows.error().message, "Address search is unavailable right now.");
  EXPECT_TRUE(rows.error().transient);
}

TEST_F(PlacesSearch, BusyQueryGateFallsBackWithinItsBound) {
  // The query service holds its answer for 1.5 s, so the first category search still holds the
  // gate when the second starts.
  server_.route("POST", "/api/interpreter",
                ScriptedResponse{200, {}, R"({"elements":[]})", std::chrono::milliseconds(1500), {}});
  server_.route("GET", "/api", empty_answer);
  asio::thread_pool searches(2);
  std::promise<void> slow_done;
  auto slow_future = slow_done.get_future();
  asio::post(searches, [&] {
    (void)search({"cafe", std::nullopt, paris_view, std::nullopt});
    slow_done.set_value();
  });
  // Wait until the first query holds the gate, then a second category search gives up on it.
  for (int i = 0; i < 200 && targets("POST").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // After at most 200 polls of 10 ms, "atm" runs; it still returns a value, and only the first
  // search's POST was sent.
  const auto second = search({"atm", std::nullopt, paris_view, std::nullopt});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(targets("POST").size(), 1u);
  // Waiting here keeps slow_done and the fixture alive until the captured search has finished.
  slow_future.wait();
  searches.join();
}

TEST_F(PlacesSearch, ReverseLookupNamesThePoint) {
  // Four answers are used one per call in the listed order: a full address, a bare name, nothing,
  // and a failure.
  server_.route("GET", "/reverse",
                std::vector<ScriptedResponse>{
                    ScriptedResponse{200, {}, collection(place("Edwardsville", 38.8, -89.9, R"(,"state":"Illinois","postcode":"62025","country":"United States")"))},
                    ScriptedResponse{200, {}, collection(place("Lonely", 38.8, -89.9))},
                    empty_answer,
                    ScriptedResponse{503, {}, "<html>down</html>"}});
  const auto run = [&](CoordinateDto at) {
    return korvane::testing::run_coroutine(reverse_lookup(clients_, pool_, at));
  };
  // The label is the name, then the state with the postcode, with the country left out. A bare
  // name stands alone, no feature gives nullopt, and the 503 becomes geocoder_unavailable.
  EXPECT_EQ(run(CoordinateDto{40.7, -74}).value(), "Edwardsville, Illinois 62025");
  EXPECT_EQ(run(CoordinateDto{40.7, -74}).value(), "Lonely");
  EXPECT_EQ(run(CoordinateDto{40.7, -74}).value(), std::nullopt);
  EXPECT_EQ(run(CoordinateDto{40.7, -74}).error().kind, "geocoder_unavailable");
  // Coordinates are printed in shortest form, 40.7 and -74, unlike std::to_string.
  EXPECT_EQ(targets().front(), "/reverse?lat=40.7&lon=-74&limit=1");
}

TEST(StripNearMe, RemovesTrailingPhrasesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"cafe near me nearby", "cafe"}, {"Cafe NEAR ME", "Cafe"},  {"cafe, near me", "cafe"},
      {"cafe near me,", "cafe near me,"}, {"standby me", "standby me"}, {"near me", ""},
      {"  pizza around here ", "pizza"},
  };
  // Trailing phrases are removed repeatedly and in any case, together with a comma before them,
  // and spaces are trimmed. A phrase followed by a comma stays, and "standby me" is untouched
  // because only whole words count.
  for (const auto& [text, expected] : cases) EXPECT_EQ(strip_near_me(text), expected) << text;
}

}  // namespace
}  // namespace korvane::app::places
