// The writers must reproduce python3 plistlib's output byte for byte, and the readers must read
// it back to the same values (fixtures: scripts/fixtures/make_plist_fixtures.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>

#include "plist/plist.hpp"

namespace plist {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/tests/plist/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

Value scalars() {
  Data hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<std::uint8_t>(i));
  return Dictionary{
      {"text", "hello <&> world"},
      {"empty", ""},
      {"unicode", "Gr\u00fc\u00dfe \u2603 \U0001F600"},
      {"zero", 0},
      {"small", 255},
      {"medium", 256},
      {"wide", 65536},
      {"wider", std::int64_t{1} << 32},
      {"minus_one", -1},
      {"i64_min", std::numeric_limits<std::int64_t>::min()},
      {"u64_high", std::uint64_t{1} << 63},
      {"u64_max", std::numeric_limits<std::uint64_t>::max()},
      {"half", 2.5},
      {"one", 1.0},
      {"big", 1e16},
      {"tiny", 0.0001},
      {"tinier", 0.00001},
      {"yes", true},
      {"no", false},
      {"nothing", Data{}},
      {"bytes", hundred},
      {"when", Date::from_unix_seconds(1'735'689'600)},
      {"again", "hello <&> world"},
  };
}

Value nested() {
  return Dictionary{
      {"list", Array{1, "two", Array{3.5, Dictionary{{"four", 4}}}, Array{}, Dictionary{}}},
      {"map", Dictionary{{"inner", Dictionary{{"deeper", Dictionary{{"data", Data{0, 1, 2}}, {"flag", false}}}}}}},
      {"shared", Array{"same", "same", 7, 7, 7.0}},
  };
}

Value large() {
  Dictionary entries;
  for (int i = 0; i < 300; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "key%03d", i);
    entries.insert(key, i);
  }
  Data long_data;
  for (int i = 0; i < 1000; ++i) long_data.push_back(static_cast<std::uint8_t>(i % 256));
  return Dictionary{{"entries", entries}, {"long_text", std::string(300, 'x')}, {"long_data", long_data}};
}

Value keyed() {
  return Dictionary{
      {"$archiver", "NSKeyedArchiver"},
      {"$version", 100000},
      {"$top", Dictionary{{"root", Uid{1}}}},
      {"$objects", Array{"$null", "hello", Uid{300}, Uid{70000}}},
  };
}

struct Fixture {
  std::string name;
  std::function<Value()> make;
};

std::string fixture_name(const testing::TestParamInfo<Fixture>& param) { return param.param.name; }

class BinaryFixture : public testing::TestWithParam<Fixture> {};
class XmlFixture : public testing::TestWithParam<Fixture> {};

TEST_P(BinaryFixture, MatchesByteForByteAndReadsBack) {
  const auto& [name, make] = GetParam();
  auto expected = bytes_of(fixture(name + ".bplist"));
  EXPECT_EQ(write_binary(make()), expected);
  auto read_back = read_binary(expected);
  ASSERT_TRUE(read_back) << read_back.error().message;
  EXPECT_EQ(*read_back, make());
}

TEST_P(XmlFixture, MatchesByteForByteAndReadsBack) {
  const auto& [name, make] = GetParam();
  auto expected = fixture(name + ".xml");
  auto written = write_xml(make());
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, expected);
  auto read_back = read_xml(expected);
  ASSERT_TRUE(read_back) << read_back.error().message;
  EXPECT_EQ(*read_back, make());
}

// Python writes no XML for uids, so the keyed fixture exists in binary only.
INSTANTIATE_TEST_SUITE_P(Python, BinaryFixture,
                         testing::Values(Fixture{"scalars", scalars}, Fixture{"nested", nested},
                                         Fixture{"large", large}, Fixture{"keyed", keyed}),
                         fixture_name);
INSTANTIATE_TEST_SUITE_P(Python, XmlFixture,
                         testing::Values(Fixture{"scalars", scalars}, Fixture{"nested", nested},
                                         Fixture{"large", large}),
                         fixture_name);

TEST(PlistFormatDetection, ReadPicksTheFormatFromTheFirstBytes) {
  auto xml = read(fixture("nested.xml"));
  auto binary = read(fixture("nested.bplist"));
  ASSERT_TRUE(xml && binary);
  EXPECT_EQ(*xml, *binary);
  EXPECT_FALSE(read(std::string_view("bplist0")));
  EXPECT_FALSE(read(std::string_view("")));
}

}  // namespace
}  // namespace plist
