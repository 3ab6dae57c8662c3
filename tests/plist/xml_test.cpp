#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "plist/plist.hpp"
#include "plist/real_text.hpp"
#include "support/required.hpp"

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

// What python3's plistlib reads from each XML document: the "text" member of its top dictionary
// as UTF-8, or nothing when it refuses the document. One interpreter reads them all, each from a
// file of its own, and prints one line per document: the text in hex, or "refused".
std::vector<std::optional<std::string>> plistlib_texts(const std::vector<std::string>& documents) {
  char folder[] = "/tmp/korvane-plist-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return {};
  std::string command =
      "python3 -c 'import plistlib, sys\n"
      "for path in sys.argv[1:]:\n"
      "    try:\n"
      "        with open(path, \"rb\") as f: print(plistlib.load(f)[\"text\"].encode().hex())\n"
      "    except Exception: print(\"refused\")'";
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const std::string path = std::string(folder) + "/" + std::to_string(i) + ".plist";
    std::ofstream(path, std::ios::binary) << documents[i];
    command += " " + path;
  }
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    std::array<char, 4096> chunk{};
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) out.append(chunk.data(), n);
    if (::pclose(pipe) != 0) out.clear();
  }
  std::filesystem::remove_all(folder);
  std::vector<std::optional<std::string>> texts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line == "refused") {
      texts.emplace_back();
      continue;
    }
    std::string text;
    for (std::size_t at = 0; at + 1 < line.size(); at += 2)
      text += static_cast<char>(std::stoi(line.substr(at, 2), nullptr, 16));
    texts.emplace_back(std::move(text));
  }
  return texts;
}

// U+FFFE and U+FFFF are no XML characters, raw or as references: plistlib refuses a document
// holding them, so the writer refuses them as it refuses C0 controls. Their neighbours, the
// byte order mark, the noncharacters of the other planes and C1 controls are characters and
// read back through plistlib unchanged.
TEST(XmlWriter, RefusesWhatIsNoXmlCharacterAsPlistlibReadsIt) {
  const struct {
    const char* name;
    std::string text;
    bool xml_character;
  } cases[] = {
      {"U+FFFE", "a\xEF\xBF\xBE", false},
      {"U+FFFF", "\xEF\xBF\xBFz", false},
      {"U+FFFD", "\xEF\xBF\xBD", true},
      {"U+FEFF", "\xEF\xBB\xBF", true},
      {"U+1FFFE", "\xF0\x9F\xBF\xBE", true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"DEL and U+0085", "\x7F\xC2\x85", true},
  };
  // For each case the document the writer makes, or where it refuses, the document a writer
  // without the check would make.
  std::vector<std::string> documents;
  for (const auto& [name, text, xml_character] : cases) {
    const auto written = write_xml(Dictionary{{"text", text}});
    EXPECT_EQ(written.has_value(), xml_character) << name;
    EXPECT_EQ(write_xml(Dictionary{{"text", "x"}, {text, 1}}).has_value(), xml_character) << name << " as a key";
    std::string raw = *write_xml(Dictionary{{"text", "@"}});
    documents.push_back(written ? *written : raw.replace(raw.find('@'), 1, text));
  }
  const auto read = plistlib_texts(documents);
  KORVANE_REQUIRE(read.size() == documents.size(), "python3 with plistlib");
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i], cases[i].xml_character ? std::optional(cases[i].text) : std::nullopt) << cases[i].name;
  }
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
