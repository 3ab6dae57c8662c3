/*
 * Exercises the strict JSON reader and the writing helpers. parse_strict returns a result whose
 * error carries a message. It refuses duplicate members, trailing text, a second value, a
 * byte-order mark unless allowed, empty input, trailing commas and nesting past a bound. An
 * allow_duplicate policy can admit repeated keys by their path. as_u64 and as_i64 accept only
 * integers in range, append_string and append_number write escaped JSON text, and describe names a
 * value's type for reader errors.
 */
#include <gtest/gtest.h>

#include "base/json/strict.hpp"
#include "base/json/write.hpp"

namespace korvane::base::json {
namespace {

TEST(StrictJson, AcceptsOrdinaryDocuments) {
  auto value = parse_strict(R"({"a": [1, 2.5, "x"], "b": {"c": null}})");
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ((*value)["a"][1], 2.5);
  // OrderedJson keeps members in document order, so "z" comes first even though "a" sorts before
  // it.
  auto ordered = parse_strict<OrderedJson>(R"({"z": 1, "a": 2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->begin().key(), "z");
}

TEST(StrictJson, RejectsWhatLenientReadersAccept) {
  const char* bad[] = {
      R"({"a": 1, "a": 2})",          // duplicate member
      R"({"a": {"b": 1, "b": 1}})",   // duplicate in a nested object
      R"({"a": 1} x)",                // trailing text
      R"({"a": 1}{})",                // a second value
      "\xEF\xBB\xBF{\"a\": 1}",       // byte-order mark
      "",                             // nothing
      R"({"a": 1,})",                 // trailing comma
  };
  for (const char* text : bad) {
    EXPECT_FALSE(parse_strict(text)) << text;
  }
  EXPECT_TRUE(parse_strict(R"({"a": {"a": 1}})")) << "the same name at different levels is fine";
  // allow_bom admits the mark that the table above shows being refused by default.
  EXPECT_TRUE(parse_strict("\xEF\xBB\xBF{}", {.allow_bom = true}));
}

TEST(StrictJson, BoundsNesting) {
  // 200 levels trip the nesting bound and 100 levels stay within it, so the limit lies between the
  // two.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  auto result = parse_strict(deep);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("nesting"), std::string::npos);
  EXPECT_TRUE(parse_strict(std::string(100, '[') + std::string(100, ']')));
}

TEST(StrictJson, ADuplicatePolicyAcceptsRepeatedKeysOnlyWhereItSays) {
  ParseOptions options;
  std::vector<std::string> seen;
  // The policy records each duplicate it is asked about as "/path:key". It accepts only when the
  // path has exactly two names and starts with "map".
  options.allow_duplicate = [&](std::span<const std::string> path, std::string_view key) {
    std::string where;
    for (const auto& name : path) where += "/" + name;
    seen.push_back(where + ":" + std::string(key));
    return path.size() == 2 && path[0] == "map";
  };
  const auto accepted = parse_strict(R"({"map":{"a":[{"k":1,"k":2}]}})", options);
  EXPECT_FALSE(accepted);  // the object inside the array sits at /map/a/"" and is refused
  seen.clear();
  // The repeated k is in the object at map/a, so the policy is asked once, for k alone, and
  // accepts it.
  const auto kept = parse_strict(R"({"map":{"a":{"k":1,"k":2}},"b":[1]})", options);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["map"]["a"]["k"], 2);  // the last value wins
  EXPECT_EQ(seen, std::vector<std::string>{"/map/a:k"});
  // The repeated "map" is at the top level, where the path is empty, so the policy refuses it.
  EXPECT_FALSE(parse_strict(R"({"map":{"a":1},"map":{}})", options));
}

TEST(StrictJson, IntegerOnlyReaders) {
  EXPECT_EQ(as_u64(Json(5)), 5u);
  // Only integer values convert: 3.0 is floating point, -1 is below zero and "5" is a string, so
  // each gives nothing.
  EXPECT_EQ(as_u64(Json::parse("18446744073709551615")), UINT64_MAX);
  EXPECT_FALSE(as_u64(Json(3.0)));
  EXPECT_FALSE(as_u64(Json(-1)));
  EXPECT_FALSE(as_u64(Json("5")));
  EXPECT_EQ(as_i64(Json(-7)), -7);
  // UINT64_MAX is above the int64 range, so as_i64 refuses it.
  EXPECT_FALSE(as_i64(Json::parse("18446744073709551615")));
}

TEST(JsonWrite, EscapesAndWritesNonFiniteAsNull) {
  std::string out;
  append_string(out, "a\"b\n\xff");
  // The byte 0xFF is not valid UTF-8 and comes out as the replacement character U+FFFD, encoded EF
  // BF BD.
  EXPECT_EQ(out, "\"a\\\"b\\n\xEF\xBF\xBD\"");
  out.clear();
  append_number(out, std::nan(""));
  out += ',';
  append_number(out, 48.0);
  out += ',';
  append_number(out, 0.1);
  // NaN is written as null, a whole number keeps ".0" so it still reads as floating point, and 0.1
  // uses its shortest form.
  EXPECT_EQ(out, "null,48.0,0.1");
}

TEST(JsonDescribe, NamesTypesForReaderErrors) {
  EXPECT_EQ(describe(Json("48")), "string \"48\"");
  EXPECT_EQ(describe(Json(true)), "boolean `true`");
  EXPECT_EQ(describe(Json(nullptr)), "null");
  EXPECT_EQ(describe(Json::array()), "sequence");
  EXPECT_EQ(describe(Json::object()), "map");
  EXPECT_EQ(describe(Json(1.5)), "floating point `1.5`");
  EXPECT_EQ(describe(Json(-3)), "integer `-3`");
}

}  // namespace
}  // namespace korvane::base::json
