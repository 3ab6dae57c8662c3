#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "plist/plist.hpp"
#include "plist/real_text.hpp"

namespace plist {
namespace {

std::string wrap(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

struct Good {
  std::string name;
  std::string text;
  Value expected;
};

TEST(XmlReader, ReadsTheFormsOtherWritersUse) {
  const Good cases[] = {
      {"bare root", "<dict><key>a</key><integer>1</integer></dict>", Dictionary{{"a", 1}}},
      {"byte order mark", "\xEF\xBB\xBF" + wrap("<string>x</string>"), "x"},
      {"entities and references", wrap("<string>&lt;&#65;&#x42;&quot;&apos;&amp;&gt;</string>"), "<AB\"'&>"},
      {"cdata and comments", wrap("<string>a<![CDATA[<b>]]><!-- c -->d</string>"), "a<b>d"},
      {"line ends normalised", wrap("<string>a\r\nb\rc</string>"), "a\nb\nc"},
      {"carriage return by reference", wrap("<string>a&#13;b</string>"), "a\rb"},
      {"self-closing leaves", wrap("<array><string/><dict/><array/><true/><false></false></array>"),
       Array{"", Dictionary{}, Array{}, true, false}},
      {"hex and signed integers", wrap("<array><integer>0x1F</integer><integer> -5 </integer></array>"),
       Array{31, -5}},
      {"reals by name", wrap("<array><real>-inf</real><real>1E3</real></array>"),
       Array{-std::numeric_limits<double>::infinity(), 1000.0}},
      {"data with white space", wrap("<data>\n\tAAEC\n\tAw==\n</data>"), Data{0, 1, 2, 3}},
      {"short dates", wrap("<date>2025-01-01Z</date>"), Date::from_unix_seconds(1'735'689'600)},
      {"keyed-archive reference", wrap("<dict><key>CF$UID</key><integer>7</integer></dict>"), Uid{7}},
      {"duplicate key replaces in place", wrap("<dict><key>a</key><true/><key>b</key><true/><key>a</key><false/></dict>"),
       Dictionary{{"a", false}, {"b", true}}},
      {"trailing comment", wrap("<true/>") + "<!-- end -->\n", true},
  };
  for (const auto& [name, text, expected] : cases) {
    auto value = read_xml(text);
    ASSERT_TRUE(value) << name << ": " << value.error().message;
    EXPECT_EQ(*value, expected) << name;
  }
}

TEST(XmlReader, KeepsDictionaryOrderAsRead) {
  auto value = read_xml(wrap("<dict><key>z</key><true/><key>a</key><true/><key>m</key><true/></dict>"));
  ASSERT_TRUE(value);
  std::string order;
  for (const auto& [key, item] : *value->as_dictionary()) order += key;
  EXPECT_EQ(order, "zam");
}

TEST(XmlReader, RefusesMalformedDocuments) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<array>";
  for (int i = 0; i < 300; ++i) deep += "</array>";
  const std::pair<const char*, std::string> cases[] = {
      {"trailing data", wrap("<true/>") + "<true/>"},
      {"trailing text", wrap("<true/>") + "junk"},
      {"unknown element", wrap("<thing/>")},
      {"key without value", wrap("<dict><key>a</key></dict>")},
      {"value without key", wrap("<dict><string>a</string></dict>")},
      {"integer above u64", wrap("<integer>18446744073709551616</integer>")},
      {"integer below i64", wrap("<integer>-9223372036854775809</integer>")},
      {"integer with junk", wrap("<integer>12abc</integer>")},
      {"bad real", wrap("<real>1.2.3</real>")},
      {"bad base64", wrap("<data>AA*A</data>")},
      {"bad date", wrap("<date>2025-13-01T00:00:00Z</date>")},
      {"internal subset", "<!DOCTYPE plist [<!ENTITY x \"y\">]><plist><string>&x;</string></plist>"},
      {"unknown entity", wrap("<string>&nbsp;</string>")},
      {"invalid UTF-8", wrap("<string>\xC3\x28</string>")},
      {"unclosed element", "<plist><string>a</plist>"},
      {"mismatched close", wrap("<array></dict>")},
      {"element inside string", wrap("<string>a<b/></string>")},
      {"empty document", ""},
      {"empty plist", "<plist/>"},
      {"nesting too deep", wrap(deep)},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(read_xml(text)) << name;
}

TEST(XmlWriter, RoundTripsWhatPythonCannotWrite) {
  Value value = Dictionary{{"uid", Uid{42}}, {"cr", "a\rb"}, {"tab", "a\tb\nc"}, {"negative date", Date{-1e9}}};
  auto text = write_xml(value);
  ASSERT_TRUE(text) << text.error().message;
  auto back = read_xml(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, value);
}

TEST(XmlWriter, RefusesControlCharactersInsteadOfWritingBrokenXml) {
  EXPECT_FALSE(write_xml(Value("bell\x07")));
  EXPECT_FALSE(write_xml(Dictionary{{std::string("k\x01"), 1}}));
}

TEST(XmlWriter, IndentsWithTabsAndNarrowsDataLinesWithDepth) {
  Value value = Dictionary{{"d", Array{Data(60, 0xAB)}}};
  auto text = write_xml(value);
  ASSERT_TRUE(text);
  // At depth 2 a line holds 60 base64 characters (76 - 16): 45 bytes, then the other 15.
  auto first_line_start = text->find("<data>\n") + 7;
  auto first_line_end = text->find('\n', first_line_start);
  EXPECT_EQ(first_line_end - first_line_start, 2 + 60u);
}

TEST(RealText, WritesTheShortestFormThatReadsBack) {
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},
      {123456789.123, "123456789.123"},
      {1e22, "1e+22"},
      {-0.0, "-0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {1e15, "1000000000000000.0"},
      {-1.5e-7, "-1.5e-07"},
      {100.0, "100.0"},
      {12345678901234567.0, "1.2345678901234568e+16"},
  };
  for (const auto& [real, text] : cases) {
    EXPECT_EQ(real_to_text(real), text);
    auto back = real_from_text(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::signbit(*back), std::signbit(real));
    EXPECT_EQ(*back, real) << text;
  }
  EXPECT_TRUE(std::isnan(*real_from_text(real_to_text(std::nan("")))));
}

}  // namespace
}  // namespace plist
