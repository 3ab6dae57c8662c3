/*
 * Checks that format_plain_decimal writes the shortest digits that read back as the same double,
 * always in positional notation. Its output and format_shortest's must both round-trip through
 * stod.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/number_format.hpp"

namespace korvane::base {
namespace {

TEST(NumberFormat, PlainDecimalIsShortestAndNeverExponential) {
  const std::pair<double, const char*> cases[] = {
      {91.0, "91"},        {91.5, "91.5"},     {90.0001, "90.0001"},          {-180.25, "-180.25"},
      {0.1, "0.1"},        {1e21, "1000000000000000000000"},                  {1e-7, "0.0000001"},
      {0.0, "0"},          {123456.789, "123456.789"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(format_plain_decimal(value), expected) << value;
  }
  const std::string tiny = format_plain_decimal(5e-324);
  // The smallest subnormal, 5e-324, is spelled out with 323 zeros after the point instead of an
  // exponent.
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
  EXPECT_EQ(format_plain_decimal(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_plain_decimal(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(NumberFormat, ShortestReadsBack) {
  for (double v : {0.1 + 0.2, 1.0 / 3.0, 48.858370, 2.294481, 1e300}) {
    EXPECT_EQ(std::stod(format_shortest(v)), v);
    EXPECT_EQ(std::stod(format_plain_decimal(v)), v);
  }
}

}  // namespace
}  // namespace korvane::base
