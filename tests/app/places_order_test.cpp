/*
 * Checks the pure helpers behind places search: reading a typed coordinate pair, merging and
 * ordering geocoder rows, weighting how a title matches the query, recognising a locality,
 * inserting a notable locality row, and writing rows for the page. row() lays rows along the zero
 * meridian so that metres turn into latitude through metre, and labels() flattens results so an
 * expectation shows which duplicate survived.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "app/places/place_order.hpp"

namespace korvane::app::places {
namespace {

// About 1 m of latitude in degrees.
constexpr double metre = 1.0 / 111'195.0;

// Only label, detail and coordinate are set; tests set kind, notable, country, locality_key or
// distance_metres themselves where they matter.
PlaceResult row(std::string label, std::string detail, double latitude, double longitude = 0) {
  PlaceResult r;
  r.label = std::move(label);
  r.detail = std::move(detail);
  r.coordinate = CoordinateDto{latitude, longitude};
  return r;
}

std::vector<std::string> labels(const std::vector<PlaceResult>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.label + (r.detail.empty() ? "" : " | " + r.detail));
  return out;
}

TEST(ParseCoordinates, ReadsTypedPairsOnly) {
  struct Case {
    const char* query;
    std::optional<std::pair<double, double>> expected;
  };
  // The first number is always latitude, as "2.2945 48.8584" shows; a comma, spaces or both
  // separate the pair, and signs, exponents and a bare leading dot are read. Underflow to 0 is
  // accepted, while overflow, latitude 91, a third number, a degree sign, decimal commas, nan, inf
  // and hex give nothing.
  const Case cases[] = {
      {"48.8584, 2.2945", std::pair{48.8584, 2.2945}},
      {"48.8584,2.2945", std::pair{48.8584, 2.2945}},
      {"  48.8584 2.2945 ", std::pair{48.8584, 2.2945}},
      {"2.2945 48.8584", std::pair{2.2945, 48.8584}},
      {"-90, +180", std::pair{-90.0, 180.0}},
      {"4.5e1 .5", std::pair{45.0, 0.5}},
      {"1e-400 5", std::pair{0.0, 5.0}},
      {"91 0", std::nullopt},
      {"1e400 0", std::nullopt},
      {"48.8 2.2 7", std::nullopt},
      {"48.8584", std::nullopt},
      {"48.8584° 2.2945", std::nullopt},
      {"48,85 2,29", std::nullopt},
      {"nan 0", std::nullopt},
      {"inf 0", std::nullopt},
      {"0x10 5", std::nullopt},
      {"cafe paris", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_coordinates(c.query);
    // ASSERT stops the case before c.expected is dereferenced when only one side holds a value;
    // the comparisons below are exact.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.query;
    if (parsed) {
      EXPECT_EQ(parsed->latitude, c.expected->first) << c.query;
      EXPECT_EQ(parsed->longitude, c.expected->second) << c.query;
    }
  }
}

TEST(RankResults, MergesSameTitlesAtSeparatorsOnly) {
  // The titles 100 m apart merge into the longer one, whose extra part follows a separator; "Park"
  // and "Parking", only 10 m apart, stay separate because the shorter title ends inside a word.
  const auto merged = rank_results({row("Central Park", "", 0), row("Central Park - Bethesda Terrace", "", 100 * metre)},
                                   "central", std::nullopt, false);
  EXPECT_EQ(labels(merged), std::vector<std::string>{"Central Park - Bethesda Terrace"});

  const auto apart = rank_results({row("Park", "", 0), row("Parking", "", 10 * metre)}, "p", std::nullopt, false);
  EXPECT_EQ(apart.size(), 2u);
}

TEST(RankResults, ChoosesWhichDuplicateStays) {
  // The row whose detail starts with a house number stays, even second.
  EXPECT_EQ(labels(rank_results({row("Cafe", "Main Street, Town", 0), row("Cafe", "12 Main Street", 0)}, "x",
                                std::nullopt, false)),
            std::vector<std::string>{"Cafe | 12 Main Street"});
  // Equal detail lengths: the longer title.
  EXPECT_EQ(labels(rank_results({row("Cafe", "Town", 0), row("Cafe Rouge", "Bath", 0)}, "x", std::nullopt, false)),
            std::vector<std::string>{"Cafe Rouge | Bath"});
  // Nothing differs: the earlier row.
  auto first = row("Cafe", "Town", 0);
  // The 1e-9 degree offset, about 0.1 mm, marks the first row so the test can see which of two
  // otherwise equal rows comes out.
  first.coordinate.longitude = 1e-9;
  EXPECT_EQ(rank_results({first, row("Cafe", "Town", 0)}, "x", std::nullopt, false)[0].coordinate.longitude, 1e-9);
}

TEST(RankResults, QueryPrefixMergeNeedsTextSearchAndLongQuery) {
  // Both titles start with "starbucks" and lie 300 m apart: false merges them, true keeps both.
  // The "bar" pair, laid out the same, stays apart even with false, so a short query does not
  // merge.
  const std::vector<PlaceResult> rows{row("Starbucks Coffee", "", 0), row("Starbucks Reserve", "", 300 * metre)};
  EXPECT_EQ(rank_results(rows, "starbucks", std::nullopt, false).size(), 1u);
  EXPECT_EQ(rank_results(rows, "starbucks", std::nullopt, true).size(), 2u);
  EXPECT_EQ(rank_results({row("Bar One", "", 0), row("Bar Two", "", 300 * metre)}, "bar", std::nullopt, false).size(),
            2u);
}

TEST(RankResults, DistancesAndOrderFollowTheBias) {
  std::vector<PlaceResult> rows;
  // Place 7 lies 7 km north and Place 1 lies 1 km north; at most six of the seven rows come back.
  for (int i = 7; i >= 1; --i) rows.push_back(row("Place " + std::to_string(i), "", i * 1000 * metre));
  rows[0].distance_metres = 5;  // cleared without a bias

  // Unbiased, input order is kept, so Place 7 leads, and the preset distance is cleared.
  const auto unbiased = rank_results(rows, "zzz", std::nullopt, true);
  ASSERT_EQ(unbiased.size(), 6u);
  EXPECT_EQ(unbiased.front().label, "Place 7");
  for (const auto& r : unbiased) EXPECT_FALSE(r.distance_metres.has_value());

  // Biased at the origin, rows sort by distance, so Place 1 leads, Place 6 ends the list and Place
  // 7, the farthest, is dropped.
  const auto biased = rank_results(rows, "zzz", CoordinateDto{0, 0}, true);
  ASSERT_EQ(biased.size(), 6u);
  EXPECT_EQ(biased.front().label, "Place 1");
  EXPECT_EQ(biased.back().label, "Place 6");
  EXPECT_NEAR(*biased.front().distance_metres, 1000, 1);

  // A title equal to the query at 1,000 m (key 1,000) beats one containing it at 700 m (1,120).
  const auto weighted = rank_results({row("The Louvre", "", 700 * metre), row("Louvre", "", 1000 * metre)}, "louvre",
                                     CoordinateDto{0, 0}, false);
  EXPECT_EQ(weighted.front().label, "Louvre");
}

TEST(RelevanceFactor, WeighsHowTheTitleMatches) {
  // Case is ignored, and the factor scales distance in the ordering: 1.0 for an equal title, 1.25
  // when the title starts with the query, 1.6 when it contains the query later, 2.5 otherwise, and
  // 1.25 for an empty query.
  EXPECT_EQ(relevance_factor(row("Louvre", "", 0), "louvre"), 1.0);
  EXPECT_EQ(relevance_factor(row("Louvre Museum", "", 0), "louvre"), 1.25);
  EXPECT_EQ(relevance_factor(row("The Louvre", "", 0), "louvre"), 1.6);
  EXPECT_EQ(relevance_factor(row("Orsay", "", 0), "louvre"), 2.5);
  EXPECT_EQ(relevance_factor(row("Orsay", "", 0), ""), 1.25);
}

TEST(NamesLocality, TitleThenWordsOfItsSurroundings) {
  auto springfield = row("Springfield", "", 0);
  springfield.locality_key = "springfield sangamon county illinois united states";
  // "springfield, illinois" matches because both words appear in locality_key; "il" fails though
  // it begins "illinois", and "springfields" matches neither the title nor the key.
  EXPECT_TRUE(names_locality(springfield, "springfield"));
  EXPECT_TRUE(names_locality(springfield, "springfield, illinois"));
  EXPECT_FALSE(names_locality(springfield, "springfield il"));
  EXPECT_FALSE(names_locality(springfield, "springfields"));
}

TEST(PlaceLocality, InsertsANotableCandidate) {
  auto candidate = row("Paris", "Ile-de-France", 48.8566, 2.3522);
  candidate.notable = true;
  candidate.country = "France";
  candidate.locality_key = "paris ile-de-france france";

  std::vector<PlaceResult> ranked;
  ranked.push_back(row("Paris", "Texas", 48.8566 + 100 * metre, 2.3522));  // same title, 100 m: removed
  for (int i = 0; i < 6; ++i) ranked.push_back(row("Rue " + std::to_string(i), "", 10 + i));
  // The Texas row, with the same title 100 m away, is removed and the candidate leads; the list is
  // cut to six, and the country moves into the detail and is then cleared.
  const auto placed = place_locality(candidate, ranked, "Paris", std::nullopt);
  ASSERT_EQ(placed.size(), 6u);
  EXPECT_EQ(placed.front().label, "Paris");
  EXPECT_EQ(placed.front().detail, "Ile-de-France, France");
  EXPECT_FALSE(placed.front().country.has_value());
  EXPECT_EQ(placed[1].label, "Rue 0");

  // A country already among the parts is not added twice; a nearer notable row naming the query
  // within 50 km is the anchor.
  candidate.detail = "France";
  auto nearer = row("Paris", "Centre", 48.9, 2.35);
  nearer.notable = true;
  nearer.distance_metres = 1000;
  // The detail already names France, so nothing is appended. The nearer notable Paris, 1000 m from
  // the bias, stays first and the candidate follows it; both are kept, about 5 km apart, despite
  // sharing a title.
  const auto anchored = place_locality(candidate, {nearer, row("Other", "", 1)}, "paris", CoordinateDto{48.9, 2.35});
  ASSERT_EQ(anchored.size(), 3u);
  EXPECT_EQ(labels(anchored), (std::vector<std::string>{"Paris | Centre", "Paris | France", "Other"}));

  candidate.notable = false;
  EXPECT_EQ(place_locality(candidate, {row("Other", "", 1)}, "paris", std::nullopt).size(), 1u);
}

TEST(PlacesJson, WritesRowsAsThePageReadsThem) {
  auto with_distance = row("Cafe", "", 1.5, 2);
  with_distance.distance_metres = 12.25;
  with_distance.locality_key = "never sent";
  with_distance.notable = true;
  auto not_finite = row("Odd", "x", 0);
  not_finite.distance_metres = NAN;
  not_finite.kind = PlaceKind::coordinate;
  // Members come in the order shown. locality_key and notable are not sent, whole numbers keep a
  // .0, and a NaN distance becomes null.
  EXPECT_EQ(places_to_json({with_distance, not_finite}),
            R"([{"label":"Cafe","detail":"","coordinate":{"latitude":1.5,"longitude":2.0},"kind":"place","distance_metres":12.25},)"
            R"({"label":"Odd","detail":"x","coordinate":{"latitude":0.0,"longitude":0.0},"kind":"coordinate","distance_metres":null}])");
  EXPECT_EQ(places_to_json({}), "[]");
}

}  // namespace
}  // namespace korvane::app::places
