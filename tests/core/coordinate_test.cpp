/*
 * Checks check_coordinate. Both bounds are inclusive, a non-finite value in either field is
 * reported first, and latitude is checked before longitude.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/coordinate.hpp"

namespace korvane::core {
namespace {

TEST(CheckCoordinate, BoundsAreInclusiveAndCheckedInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // (91, NaN) gives the finiteness error rather than the latitude one. (-90.5, 200) names only
  // latitude, which shows the order of the checks.
  struct Case {
    double latitude, longitude;
    const char* error;  // null: accepted
  } cases[] = {
      {90, -180, nullptr},
      {-90, 180, nullptr},
      {90.0001, 0, "latitude 90.0001 is outside -90..=90"},
      {91, 0, "latitude 91 is outside -90..=90"},
      {-90.5, 200, "latitude -90.5 is outside -90..=90"},
      {0, 180.25, "longitude 180.25 is outside -180..=180"},
      {91, nan, "coordinate is not a finite number"},
      {inf, 0, "coordinate is not a finite number"},
  };
  for (const auto& c : cases) {
    auto result = check_coordinate(c.latitude, c.longitude);
    if (!c.error) {
      EXPECT_TRUE(result) << c.latitude << "," << c.longitude;
    } else {
      ASSERT_FALSE(result) << c.latitude << "," << c.longitude;
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace korvane::core
