/*
 * Checks the JSON records the application exchanges with the page: the error record with its
 * member order, coordinates read from objects or pairs with exact error texts, coordinates written
 * in shortest form, and the range check that turns a bad coordinate into an error record.
 */
#include <gtest/gtest.h>

#include <limits>

#include "app/coordinate.hpp"
#include "app/error.hpp"

namespace korvane::app {
namespace {

using nlohmann::json;

TEST(AppErrorRecord, WritesFourMembersInOrder) {
  const AppError error{"session_closed", "", "Open the session again.", false};
  std::string out;
  error_to_json(error, out);
  EXPECT_EQ(out, R"({"kind":"session_closed","message":"","hint":"Open the session again.","transient":false})");
  // The value form, once dumped, must match the streamed text byte for byte.
  EXPECT_EQ(error_to_value(error).dump(), out);

  // out is cleared so each comparison sees only one call's output.
  out.clear();
  // The name is written as a bare member without braces, and no error writes null; quotes in the
  // message are escaped.
  reason_member_to_json("reason", std::nullopt, out);
  EXPECT_EQ(out, R"("reason":null)");
  out.clear();
  reason_member_to_json("reason", AppError{"device_gone", "The \"phone\" left", "Plug it in.", true}, out);
  EXPECT_EQ(out, R"("reason":{"kind":"device_gone","message":"The \"phone\" left","hint":"Plug it in.","transient":true})");
}

TEST(CoordinateDtoReader, AcceptsObjectsAndPairs) {
  // Members may come in any order and extra ones are ignored; a two-element array is read as
  // latitude then longitude.
  const std::pair<const char*, CoordinateDto> good[] = {
      {R"({"latitude":48,"longitude":2})", {48.0, 2.0}},
      {R"({"longitude":2.5,"label":"home","latitude":-33.9})", {-33.9, 2.5}},
      {R"([51.5,-0.12])", {51.5, -0.12}},
  };
  for (const auto& [text, expected] : good) {
    auto read = coordinate_from_json(json::parse(text));
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(read->latitude, expected.latitude);
    EXPECT_EQ(read->longitude, expected.longitude);
  }
}

TEST(CoordinateDtoReader, RejectsWithTheReadersTexts) {
  // Texts are compared exactly. With both members absent, latitude is reported first, and a string
  // is refused even when it holds a number.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"longitude":2})", "missing field `latitude`"},
      {R"({})", "missing field `latitude`"},
      {R"({"latitude":2})", "missing field `longitude`"},
      {R"({"latitude":"48","longitude":2})", "invalid type: string \"48\", expected f64"},
      {R"({"latitude":null,"longitude":2})", "invalid type: null, expected f64"},
      {R"([48])", "invalid length 1, expected struct CoordinateDto with 2 elements"},
      {R"([48,2,0])", "invalid length 3, expected struct CoordinateDto with 2 elements"},
      {R"("48,2")", "invalid type: string \"48,2\", expected struct CoordinateDto"},
      {R"(null)", "invalid type: null, expected struct CoordinateDto"},
  };
  for (const auto& [text, message] : bad) {
    auto read = coordinate_from_json(json::parse(text));
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), message) << text;
  }
}

TEST(CoordinateDtoWriter, ShortestNumbersAndNullForNaN) {
  std::string out;
  // All seven decimals survive unrounded, and NaN becomes null.
  coordinate_to_json({48.8583701, std::numeric_limits<double>::quiet_NaN()}, out);
  EXPECT_EQ(out, R"({"latitude":48.8583701,"longitude":null})");
}

TEST(InvalidCoordinate, BecomesTheAppErrorRecord) {
  // The bounds are inclusive, so 90 and -180 pass while 90.5 and 180.25 fail, and each is named in
  // the message.
  auto refused = checked({90.5, 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "invalid_coordinate");
  EXPECT_EQ(refused.error().message, "That coordinate is out of range: latitude 90.5 is outside -90..=90");
  EXPECT_FALSE(refused.error().transient);
  EXPECT_EQ(checked({0, 180.25}).error().message,
            "That coordinate is out of range: longitude 180.25 is outside -180..=180");
  EXPECT_TRUE(checked({90, -180}));
}

}  // namespace
}  // namespace korvane::app
