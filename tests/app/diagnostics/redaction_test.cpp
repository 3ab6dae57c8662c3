#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/diagnostics/redaction/pattern_passes.hpp"
#include "app/diagnostics/redaction/redact_text.hpp"
#include "app/diagnostics/redaction/redaction_patterns.hpp"
#include "base/text/unicode.hpp"

namespace korvane::app::diagnostics::redaction {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

void PrintTo(const Case& c, std::ostream* out) { *out << '"' << c.input << '"'; }

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string hex40 = "0123456789abcdef0123456789ABCDEF01234567";
const std::string hex40_lower = "0123456789abcdef0123456789abcdef01234567";
const std::string hex64 = repeat("0123456789abcdef", 4);

class PatternPasses : public ::testing::TestWithParam<Case> {};

TEST_P(PatternPasses, RedactAsTheirRulesSay) { EXPECT_EQ(redact_patterns(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Addresses, PatternPasses,
    ::testing::Values(Case{"ver 1.2.3.4.5", "ver 1.2.3.4.5"}, Case{"version: 10.0.0.1", "version: 10.0.0.1"},
                      Case{"build 17.4.1.2", "build 17.4.1.2"}, Case{"127.0.0.1", "127.0.0.1"},
                      Case{"0.0.0.0", "0.0.0.0"}, Case{"host 192.0.2.10 up", "host <ip> up"},
                      Case{"peer 300.1.1.1 refused", "peer 300.1.1.1 refused"},
                      Case{"the version was 9 at 10.0.0.1", "the version was 9 at <ip>"},
                      Case{"2001:db8::1", "<ip>"}, Case{"2001:db8:0:0:0:0:0:1", "<ip>"}, Case{"fe80::1%en0", "<ip>"},
                      Case{"::1", "::1"}, Case{"at 12:34:56", "at 12:34:56"},
                      Case{"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"}, Case{"1:::2", "1:::2"},
                      Case{"00:1A:2B:3C:4D:5E", "<mac>"}, Case{"00-1a-2b-3c-4d-5e", "<mac>"},
                      Case{"00:1A:2B:3C:4D:5E:6F", "00:1A:2B:3C:4D:5E:6F"}));

INSTANTIATE_TEST_SUITE_P(
    Identifiers, PatternPasses,
    ::testing::Values(Case{"udid " + hex40 + " gone", "udid <udid> gone"}, Case{hex64, "<hex>"},
                      Case{"00008101-000A4D2E1E88001E", "<udid>"},
                      Case{"x" + hex40_lower, "x" + hex40_lower},  // glued to a word: not an identifier on its own
                      Case{"id 123e4567-e89b-12d3-a456-426614174000.", "id <uuid>."},
                      Case{"0x0123456789ab", "<hex>"}, Case{"0x1234", "0x1234"},
                      Case{"bearer eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl", "bearer <token>"},
                      Case{"k=" + repeat("aB3", 9) + "Zz", "k=<token>"},  // 29 characters, all three kinds
                      Case{repeat("ab3", 10), repeat("ab3", 10)},         // no upper-case letter
                      Case{"AppleDevic_nzyj5cx40ttqa", "AppleDevic_nzyj5cx40ttqa"},  // a package family name
                      Case{"1234567890123", "<number>"}, Case{"12345678901", "12345678901"}));

INSTANTIATE_TEST_SUITE_P(
    Coordinates, PatternPasses,
    ::testing::Values(Case{"52.52001, 13.40495", "<coordinate>"}, Case{"190.50, 10.25", "190.50, 10.25"},
                      Case{"-179.50, 120.25", "<coordinate>"}, Case{"0.5, 0.25", "0.5, 0.25"},
                      Case{"v1.52.52, 13.40", "v1.52.52, 13.40"},
                      Case{"lat: 52.52, lon=13.40", "lat: <coordinate>, lon: <coordinate>"},
                      Case{"lat=91.5", "lat: <coordinate>"}, Case{"\"latitude\": -33.9", "latitude: <coordinate>"},
                      Case{"lat: <coordinate>", "lat: <coordinate>"},
                      // An identifier right before a quoted field keeps standing alone.
                      Case{"00008101-000A4D2E1E88001E\"lat\"=52.5", "<udid>\"lat: <coordinate>"}));

INSTANTIATE_TEST_SUITE_P(
    Fields, PatternPasses,
    ::testing::Values(Case{"device_name: Garden Phone, ios 17", "device_name: <redacted>, ios 17"},
                      Case{"device_name: Some(\"x\")", "device_name: <redacted>"},
                      Case{"deviceName=\"Kitchen\"", "deviceName: <redacted>"},
                      Case{"serial_number = ABC123, model X", "serial_number: <redacted>, model X"},
                      Case{"Udid(\"ABC\")", "Udid: <redacted>"},
                      Case{"<key>UniqueDeviceID</key> <string>abc</string>", "UniqueDeviceID: <redacted>"},
                      Case{"<key>ECID</key><integer>1234</integer>", "ECID: <redacted>"},
                      Case{"udid: <redacted>", "udid: <redacted>"},
                      Case{"WiFiAddress: fe:ed", "WiFiAddress: <redacted>"}));

INSTANTIATE_TEST_SUITE_P(
    UrlsAndPaths, PatternPasses,
    ::testing::Values(Case{"https://example.com/<redacted>", "https://example.com/<redacted>"},
                      Case{"https://example.com/", "https://example.com/"},
                      Case{"https://example.com", "https://example.com"},
                      Case{"get https://user:pw@example.com/a/b?q=1 failed", "get https://example.com/<redacted> failed"},
                      Case{"mail someone.else@example.co.uk now", "mail <email> now"},
                      Case{"/var/mobile/x.plist", "<path>"}, Case{"~/Library/x", "~/Library/x"},
                      Case{"a/b/c", "a/b/c"}, Case{"/Users/someone/Library", "~/Library"},
                      Case{"at /home/someone/.cache", "at ~/.cache"}, Case{"D:\\images\\a.dmg", "<path>"},
                      Case{"open \\\\server\\share\\a.dmg", "open <path>"},
                      Case{"<app data>/x/y", "<app data>/x/y"}));

struct ContextCase {
  std::string input;
  std::vector<std::string> names;
  std::string expected;
};

void PrintTo(const ContextCase& c, std::ostream* out) { *out << '"' << c.input << '"'; }

class RedactText : public ::testing::TestWithParam<ContextCase> {
 protected:
  static RedactContext windows_user() {
    return RedactContext::build("C:\\Users\\someone", "someone", "C:\\Users\\someone\\AppData\\Local\\com.korvane.desktop");
  }
};

TEST_P(RedactText, RemovesWhatIdentifiesTheUser) {
  EXPECT_EQ(redact_text(windows_user(), GetParam().input, GetParam().names, 500), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    PhoneNames, RedactText,
    ::testing::Values(
        ContextCase{"Kitchen iPhone disconnected", {"Kitchen iPhone"}, "<iphone name> disconnected"},
        ContextCase{"kitchen IPHONE lost", {" Kitchen iPhone\t"}, "<iphone name> lost"},
        ContextCase{"Al and iPhone 15", {"Al", "iPhone"}, "Al and iPhone 15"},
        ContextCase{"Oaks are trees", {"Oak"}, "<iphone name>s are trees"},
        ContextCase{"Anna's phone", {"Anna\u2019s phone"}, "<iphone name>"},
        ContextCase{"Anna\u2018s phone", {"Anna's phone"}, "<iphone name>"},
        ContextCase{"Kitchen iPhone", {"Kitchen iPhone", "name"}, "<iphone <iphone name>>"},
        ContextCase{"Kitchen iPhone", {"name", "Kitchen iPhone"}, "<iphone name>"},
        ContextCase{"Bob (2) paired", {"Bob (2)"}, "<iphone name> paired"}));

INSTANTIATE_TEST_SUITE_P(
    OwnFolders, RedactText,
    ::testing::Values(
        ContextCase{"C:\\Users\\someone\\AppData\\Local\\com.korvane.desktop\\diagnostics\\queue.json",
                    {},
                    "<app data>\\diagnostics\\queue.json"},
        ContextCase{"c:/users/SOMEONE/appdata/local/com.korvane.desktop/packs", {}, "<app data>/packs"},
        ContextCase{"C:\\Users\\someone\\Documents\\a.txt", {}, "~\\Documents\\a.txt"},
        ContextCase{"hello someone and someones", {}, "hello <user> and someones"}));

INSTANTIATE_TEST_SUITE_P(
    BuildPaths, RedactText,
    ::testing::Values(
        ContextCase{"at E:\\ci\\.tamber\\registry\\src\\index.example-1949cf8c\\foo-1.2.3\\src\\lib:10:5",
                    {},
                    "at foo-1.2.3\\src\\lib:10:5"},
        ContextCase{"/srv/ci/.tamber/git/checkouts/bar-0a1b2c3d/9f8e7d6/src/lib:1:2", {}, "bar/src/lib:1:2"},
        ContextCase{"at /vornel/0a1b2c3d/library/core/src/option:10:5", {}, "at vornel/library/core/src/option:10:5"},
        ContextCase{"in main::h0123456789abcdef", {}, "in main"},
        ContextCase{"at D:\\work\\crates\\korvane-app\\src\\diagnostics\\redact:30:25",
                    {},
                    "at crates\\korvane-app\\src\\diagnostics\\redact:30:25"},
        ContextCase{"warm", {}, "warm"}));

TEST(RedactTextRules, KeyMaterialWithholdsTheWholeTextWhateverTheCap) {
  const std::vector<std::string> none;
  for (const auto* text : {"bag escrow_bag here", "EscrowBag", "-----BEGIN RSA PRIVATE KEY-----", "host_private_key",
                           "DevicePublicKey"}) {
    EXPECT_EQ(redact_text({}, text, none, 5), "<withheld>") << text;
  }
}

TEST(RedactTextRules, CutsToTheCapInCharacters) {
  const std::vector<std::string> none;
  const auto cut = redact_text({}, repeat("é", 600), none, 500);
  EXPECT_EQ(base::text::count_characters(cut), 500u);
  EXPECT_EQ(cut.size(), 1000u);
  EXPECT_EQ(redact_text({}, "anything", none, 0), "");
  EXPECT_EQ(redact_text({}, "<withheld>", none, 5), "<with");  // only key material escapes the cap
}

TEST(RedactTextRules, RunsTwiceWithoutChangingItsPlaceholders) {
  const auto context = RedactContext::build("/home/someone", "someone", "/home/someone/.local/share/com.korvane.desktop");
  const std::vector<std::string> names{"Kitchen iPhone"};
  const std::string text =
      "Kitchen iPhone at /home/someone/.local/share/com.korvane.desktop/x udid " + hex40 +
      " mail a@b.io host 10.1.2.3 lat=1.5 url https://x.io/a?b /var/x.plist someone";
  const auto once = redact_text(context, text, names, 2000);
  EXPECT_EQ(once,
            "<iphone name> at <app data>/x udid <udid> mail <email> host <ip> lat: <coordinate> url "
            "https://x.io/<redacted> <path> <user>");
  EXPECT_EQ(redact_text(context, once, names, 2000), once);
}

TEST(RedactTextRules, InvalidUtf8ComesOutAsValidText) {
  const std::vector<std::string> none;
  const auto out = redact_text({}, std::string("ab\xC3(\xFF", 5), none, 100);
  EXPECT_EQ(out, "ab\xEF\xBF\xBD(\xEF\xBF\xBD");
}

TEST(RedactContextBuild, LeavesOutWhatWouldMatchTooMuch) {
  EXPECT_TRUE(RedactContext::build("/home/someone", "someone", "/data/app").user());
  for (const auto* name : {"Path", "user", "Al", "  ", "IPHONE", "Redacted"}) {
    EXPECT_FALSE(RedactContext::build(std::nullopt, name, std::nullopt).user()) << name;
  }
  for (const auto* folder : {"C:\\", "/", "ab//", ""}) {
    EXPECT_FALSE(RedactContext::build(folder, std::nullopt, folder).home()) << folder;
  }
  EXPECT_FALSE(RedactContext::build(std::string("/home/\xFF", 7), std::nullopt, std::nullopt).home());
}

TEST(RedactionPatterns, EveryFixedPatternCompiles) {
  for (std::size_t i = 0; i < redaction_pattern_count; ++i) {
    EXPECT_TRUE(redaction_pattern(static_cast<RedactionPattern>(i)).search("").has_value());
  }
}

TEST(RedactionPatterns, WordBoundariesFollowUnicodeWords) {
  // A combining mark continues a word, so "someone" followed by one is not the user's name.
  const auto context = RedactContext::build(std::nullopt, "someone", std::nullopt);
  const std::vector<std::string> none;
  EXPECT_EQ(redact_text(context, "someone\u0301 and someone_x and someone.", none, 100),
            "someone\u0301 and someone_x and <user>.");
  EXPECT_EQ(redact_text(context, "SOMEONE\u00A0left", none, 100), "<user>\u00A0left");
}

TEST(PassHelpers, StartsClearAndStandsAlone) {
  EXPECT_TRUE(starts_clear("/x", 0, ""));
  EXPECT_FALSE(starts_clear("é/x", 2, ""));
  EXPECT_FALSE(starts_clear("_/x", 1, ""));
  EXPECT_FALSE(starts_clear("~/x", 1, "~"));
  EXPECT_TRUE(starts_clear("~/x", 1, ""));
  EXPECT_TRUE(stands_alone("é" + hex40 + "é", 2, 42));  // non-ASCII letters do not glue
  EXPECT_FALSE(stands_alone("a" + hex40, 1, 41));
  EXPECT_FALSE(stands_alone(hex40 + "0", 0, 40));
}

}  // namespace
}  // namespace korvane::app::diagnostics::redaction
