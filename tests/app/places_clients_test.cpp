// The geocoder and OpenStreetMap query clients: answer readers, rows and request texts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/places/geocoder.hpp"
#include "app/places/overpass.hpp"

namespace korvane::app::places {
namespace {

// Builds one GeoJSON Point feature. GeoJSON orders coordinates longitude first, so the default
// [2.35,48.85] reads back as latitude 48.85.
std::string feature(const std::string& properties, const std::string& coordinates = "[2.35,48.85]") {
  return R"({"type":"Feature","geometry":{"type":"Point","coordinates":)" + coordinates + R"(},"properties":)" +
         properties + "}";
}

// Wraps the features in a FeatureCollection. A refused answer fails the test with its error text
// and returns no rows, so the caller's size checks fail as well.
std::vector<PlaceResult> rows_of(const std::string& features) {
  const auto read = read_feature_collection(R"({"type":"FeatureCollection","features":[)" + features + "]}");
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
  return read ? features_to_places(*read) : std::vector<PlaceResult>{};
}

// Each body must be refused as a whole, with no partial rows: a missing geometry, three
// coordinates, a numeric house number, null properties, null features, a repeated key, trailing
// text or non-JSON.
TEST(GeocoderAnswer, RefusesMalformedAnswersWhole) {
  const char* unreadable[] = {
      R"({"features":[{"properties":{}}]})",
      R"({"features":[{"geometry":{"coordinates":[1,2,3]}}]})",
      R"({"features":[{"geometry":{"coordinates":[1,2]},"properties":{"housenumber":12}}]})",
      R"({"features":[{"geometry":{"coordinates":[1,2]},"properties":null}]})",
      R"({"features":null})",
      R"({"features":[],"features":[]})",
      R"({} trailing)",
      R"(<html></html>)",
  };
  for (const char* body : unreadable) EXPECT_FALSE(read_feature_collection(body).has_value()) << body;
  // An object with no features array is read as an empty collection, not as an error.
  const auto empty = read_feature_collection("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// A named place takes its name as label. The detail joins "number street", city, and "state
// postcode" with commas and leaves out the country, which is kept in its own field. The locality
// key is city, state and country lower-cased and joined by spaces.
TEST(GeocoderAnswer, BuildsRowsAsTheWorkedExample) {
  const auto poi = rows_of(feature(R"({"name":"Corner Cafe","osm_key":"amenity","osm_value":"cafe","housenumber":"12",
      "street":"Elm Street","city":"Riverton","state":"Northland","postcode":"12345","country":"Freedonia"})"));
  ASSERT_EQ(poi.size(), 1u);
  EXPECT_EQ(poi[0].label, "Corner Cafe");
  EXPECT_EQ(poi[0].detail, "12 Elm Street, Riverton, Northland 12345");
  EXPECT_EQ(poi[0].kind, PlaceKind::place);
  EXPECT_FALSE(poi[0].notable);
  EXPECT_EQ(poi[0].locality_key, "riverton northland freedonia");
  EXPECT_EQ(poi[0].country, "Freedonia");
  EXPECT_EQ(poi[0].coordinate.latitude, 48.85);

  // Without a name, a house takes "number street" as label and the remaining parts as detail, and
  // it counts as a notable address.
  const auto house = rows_of(feature(R"({"osm_key":"place","osm_value":"house","housenumber":"12",
      "street":"Elm Street","city":"Riverton","state":"Northland","postcode":"12345","country":"Freedonia"})"));
  ASSERT_EQ(house.size(), 1u);
  EXPECT_EQ(house[0].label, "12 Elm Street");
  EXPECT_EQ(house[0].detail, "Riverton, Northland 12345");
  EXPECT_EQ(house[0].kind, PlaceKind::address);
  EXPECT_TRUE(house[0].notable);
}

TEST(GeocoderAnswer, LabelDetailAndKindRules) {
  struct Case {
    const char* properties;
    const char* label;
    const char* detail;
    PlaceKind kind;
  };
  // A blank house number is not written, yet the row is still an address labelled by its street
  // rather than by its name. A district that repeats the city shows once. Type city gives a
  // locality and type street gives an address. When a state is present the country stays out of
  // the detail.
  const Case cases[] = {
      {R"({"country":"Freedonia"})", "Freedonia", "", PlaceKind::place},
      {R"({"housenumber":"  ","street":"Elm Street","name":"Shed"})", "Elm Street", "", PlaceKind::address},
      {R"({"housenumber":"7","city":"Riverton"})", "Riverton", "", PlaceKind::address},
      {R"({"name":"Old Town","city":"Riverton","district":"Riverton"})", "Old Town", "Riverton", PlaceKind::place},
      {R"({"city":"Riverton","state":"North","type":"city"})", "Riverton", "North", PlaceKind::locality},
      {R"({"name":"Main","type":"street","postcode":"123"})", "Main", "123", PlaceKind::address},
      {R"({"name":"Hill","country":"Freedonia","state":"North"})", "Hill", "North", PlaceKind::place},
  };
  // Each properties text must give exactly one row.
  for (const auto& c : cases) {
    const auto rows = rows_of(feature(c.properties));
    ASSERT_EQ(rows.size(), 1u) << c.properties;
    EXPECT_EQ(rows[0].label, c.label) << c.properties;
    EXPECT_EQ(rows[0].detail, c.detail) << c.properties;
    EXPECT_EQ(rows[0].kind, c.kind) << c.properties;
  }
}

TEST(GeocoderAnswer, LeavesOutUnusableAndRepeatedFeatures) {
  // Longitude 180 and latitude -90 sit on the valid edge and are kept, while longitude 180.5 drops
  // only that feature.
  EXPECT_EQ(rows_of(feature(R"({"name":"Edge"})", "[180,-90]")).size(), 1u);
  EXPECT_TRUE(rows_of(feature(R"({"name":"Beyond"})", "[180.5,0]")).empty());
  // A null street drops the feature instead of refusing the whole answer, unlike null properties
  // in the malformed cases above.
  EXPECT_TRUE(rows_of(feature(R"({"street":null})")).empty());
  // Name and city are compared without regard to case, so at the same point "Cafe, A" and "CAFE,
  // a" collapse into one row.
  EXPECT_EQ(rows_of(feature(R"({"name":"Cafe","city":"A"})") + "," + feature(R"({"name":"CAFE","city":"a"})")).size(),
            1u);
  // Coordinates are compared exactly: a shift in the sixteenth digit keeps both rows.
  EXPECT_EQ(rows_of(feature(R"({"name":"Cafe"})", "[2.35,48.85]") + "," +
                    feature(R"({"name":"Cafe"})", "[2.3500000000000005,48.85]"))
                .size(),
            2u);
}

TEST(GeocoderRequest, AddressCarriesTheQueryPairsInOrder) {
  GeocoderQuery plain{"cafe & bar", 25, std::nullopt, std::nullopt, 14.5};
  // The space is encoded as '+' and '&' as %26. With no location, the 14.5 zoom adds no zoom pair.
  EXPECT_EQ(geocoder_search_url("http://g", plain), "http://g/api?q=cafe+%26+bar&limit=25&lang=en");

  GeocoderQuery biased{"x", 25, CoordinateDto{48.1, 11.5}, Bounds{11, 48, 12.5, 49}, std::nullopt};
  // With a location and no zoom, zoom=12 is sent. The bbox is west,south,east,north with encoded
  // commas, so Bounds{11,48,12.5,49} gives 11%2C48%2C12.5%2C49.
  EXPECT_EQ(geocoder_search_url("http://g", biased),
            "http://g/api?q=x&limit=25&lang=en&lat=48.1&lon=11.5&zoom=12&location_bias_scale=0.05&bbox=11%2C48%2C12.5%2C49");
  // The zoom is clamped to 1..18 and rounded, so 0.4 becomes 1, 25 becomes 18 and 14.5 becomes 15.
  const std::pair<double, const char*> zooms[] = {{0.4, "zoom=1"}, {25, "zoom=18"}, {14.5, "zoom=15"}};
  for (const auto& [zoom, text] : zooms) {
    biased.zoom = zoom;
    EXPECT_NE(geocoder_search_url("http://g", biased).find(text), std::string::npos) << zoom;
  }
}

TEST(GeocoderRequest, BaseAddressLosesTrailingSlashes) {
  ::setenv("KORVANE_GEOCODER_URL", "http://127.0.0.1:9//", 1);
  EXPECT_EQ(geocoder_base_url(), "http://127.0.0.1:9");
  ::setenv("KORVANE_OVERPASS_URL", "http://127.0.0.1:9/api/interpreter//", 1);
  EXPECT_EQ(OverpassClient::url_from_environment(), "http://127.0.0.1:9/api/interpreter");
  ::unsetenv("KORVANE_GEOCODER_URL");
  ::unsetenv("KORVANE_OVERPASS_URL");
  EXPECT_TRUE(geocoder_base_url().starts_with("https://"));
}

TEST(OverpassCategories, WholeTextMatchesOnly) {
  // Matching trims the text, ignores case and accents, and maps synonyms such as gas to fuel. Only
  // the whole text can match, so "park" and "parking" are distinct, and a phrase or a misspelling
  // finds no category.
  const std::pair<const char*, const char*> cases[] = {
      {" café ", R"(["amenity"="cafe"])"}, {"CAFE", R"(["amenity"="cafe"])"}, {"gas", R"(["amenity"="fuel"])"},
      {"park", R"(["leisure"="park"])"},   {"parking", R"(["amenity"="parking"])"},
      {"coffee shop paris", nullptr},      {"coffe", nullptr},
  };
  for (const auto& [query, filter] : cases) {
    const PlaceCategory* category = match_category(query);
    if (!filter) {
      EXPECT_EQ(category, nullptr) << query;
      continue;
    }
    ASSERT_NE(category, nullptr) << query;
    // Only the first filter of the category is checked.
    EXPECT_EQ(category->filters.front(), filter) << query;
  }
}

TEST(OverpassQuery, NarrowsTheBoxAndListsEveryFilter) {
  // Bounds are west, south, east, north.
  const Bounds tall{11, 35, 11.5, 45};
  // Near a coordinate, a box taller than 1.5 degrees shrinks to 1.5 degrees centred on it:
  // latitude 40 gives 39.25 to 40.75, and west stays at 11.
  const Bounds narrowed = search_box(tall, CoordinateDto{40.0, 11.2});
  EXPECT_EQ(narrowed.south, 39.25);
  EXPECT_EQ(narrowed.north, 40.75);
  EXPECT_EQ(narrowed.west, 11);
  // A box that is already 1.5 degrees tall, with no coordinate given, keeps its north edge.
  EXPECT_EQ(search_box(Bounds{0, 0, 1.5, 1.5}, std::nullopt).north, 1.5);
  // Centred at 89.6, the north edge would be 90.35, so it is capped at 90.
  EXPECT_EQ(search_box(Bounds{0, 80, 1, 90}, CoordinateDto{89.6, 0.5}).north, 90);

  const PlaceCategory* bars = match_category("bar");
  ASSERT_NE(bars, nullptr);
  // Overpass boxes are south,west,north,east. Each filter of the category gets its own nwr line
  // inside one union, and at most 60 results are asked for with their centres.
  EXPECT_EQ(overpass_query(*bars, Bounds{11.5, 48.1, 11.6, 48.2}),
            R"([out:json][timeout:20];(nwr["amenity"="bar"](48.1,11.5,48.2,11.6);nwr["amenity"="pub"](48.1,11.5,48.2,11.6););out center 60;)");
  // A negative edge is written as it stands, here -0.75.
  EXPECT_EQ(overpass_query(*bars, Bounds{-0.75, 1, 1, 2}).find("(1,-0.75,2,1)") != std::string::npos, true);
}

TEST(OverpassAnswer, ElementsBecomePlaces) {
  const PlaceCategory* atm = match_category("atm");
  const PlaceCategory* cafe = match_category("cafe");
  // A node's own lat and lon win over its centre, and a way without lon falls back to its centre.
  // An untagged node takes the category's label. A latitude of 95 or a missing position drops that
  // element.
  const auto places = read_overpass_places(R"({"elements":[
      {"type":"node","lat":1,"lon":2,"center":{"lat":5,"lon":6},"tags":{"name":"Both"}},
      {"type":"way","lat":1,"center":{"lat":5,"lon":6},"tags":{"brand":"  Shell "}},
      {"type":"node","lat":1,"lon":2},
      {"type":"node","lat":95,"lon":2,"tags":{"name":"Out of range"}},
      {"type":"node","tags":{"name":"Nowhere"}}]})",
                                           *atm);
  ASSERT_TRUE(places.has_value());
  ASSERT_EQ(places->size(), 3u);
  EXPECT_EQ((*places)[0].label, "Both");
  EXPECT_EQ((*places)[0].latitude, 1);
  EXPECT_EQ((*places)[1].label, "Shell");
  EXPECT_EQ((*places)[1].latitude, 5);
  EXPECT_EQ((*places)[2].label, "ATM");

  // The same untagged element yields no row for cafe, so the fallback label depends on the
  // category.
  const auto unnamed_cafe = read_overpass_places(R"({"elements":[{"lat":1,"lon":2}]})", *cafe);
  ASSERT_TRUE(unnamed_cafe.has_value());
  EXPECT_TRUE(unnamed_cafe->empty());
  // An answer without elements reads as an empty success.
  EXPECT_TRUE(read_overpass_places(R"({"version":0.6})", *cafe).has_value());
  // A wrongly typed name, null tags, a string latitude, a centre without longitude or a non-JSON
  // body refuses the whole answer.
  for (const char* bad : {R"({"elements":[{"lat":1,"lon":2,"tags":{"name":5}}]})",
                          R"({"elements":[{"lat":1,"lon":2,"tags":null}]})", R"({"elements":[{"lat":"1"}]})",
                          R"({"elements":[{"center":{"lat":1}}]})", "<html>busy</html>"}) {
    EXPECT_FALSE(read_overpass_places(bad, *cafe).has_value()) << bad;
  }
}

TEST(OverpassAnswer, AddressLineOfARow) {
  OverpassPlace full{"Shop", "12", "Main Street", "Springfield", "IL", "62701", 1, 2};
  // Detail is "number street", town and "state postcode", joined with commas.
  EXPECT_EQ(overpass_place_to_result(full).detail, "12 Main Street, Springfield, IL 62701");
  OverpassPlace postcode_only{"Shop", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "62701", 1, 2};
  // A postcode on its own gives no detail.
  EXPECT_EQ(overpass_place_to_result(postcode_only).detail, "");
  OverpassPlace number_only{"Shop", "12", std::nullopt, "Town", std::nullopt, std::nullopt, 1, 2};
  // A house number without a street is dropped, leaving only the town.
  EXPECT_EQ(overpass_place_to_result(number_only).detail, "Town");
}

}  // namespace
}  // namespace korvane::app::places
