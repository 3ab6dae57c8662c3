/*
 * Checks the pieces that build a TSS signing request and read its answer, each through one free
 * function fed with hand-built plist values. The tests cover the three fixed entries of a new
 * request, copying identifiers, reading manifest numbers, choosing a build identity by board and
 * chip, applying restore rules, adding trusted manifest items, and extracting the ticket from a
 * server answer. Results are compared as whole dictionaries with their key order, or by error kind
 * or message text.
 */
#include <gtest/gtest.h>

#include "phonewire/tss.hpp"
#include "plist/plist.hpp"

namespace phonewire::tss {
namespace {

// Two requests built in a row must both have exactly three entries, and only their UUIDs may
// differ. Each UUID is checked against the random-UUID layout: 36 characters with hyphens, version
// digit '4' at index 14, and one of 8, 9, a or b at index 19.
TEST(TssRequest, NewRequestsDifferOnlyInTheirVersionFourIdentifier) {
  const TssRequest a = new_tss_request();
  const TssRequest b = new_tss_request();
  ASSERT_EQ(a.body.size(), 3u);
  EXPECT_EQ(*a.body.find("@HostPlatformInfo")->as_string(), "mac");
  EXPECT_EQ(*a.body.find("@VersionInfo")->as_string(), "libauthinstall-1033.0.2");
  const std::string uuid = *a.body.find("@UUID")->as_string();
  ASSERT_EQ(uuid.size(), 36u);
  // Hyphens at 8, 13, 18 and 23 split the 32 hex digits into groups of 8-4-4-4-12.
  for (const std::size_t hyphen : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[hyphen], '-');
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
  EXPECT_NE(uuid, *b.body.find("@UUID")->as_string());
}

TEST(TssRequest, OnlyApCommaIdentifiersAreCopied) {
  TssRequest request;
  // The input mixes a comma key, a key without a comma, an unrelated key and the bare "Ap,". Only
  // the two keys beginning with "Ap," survive.
  copy_ap_identifiers(request, plist::Dictionary{{"Ap,OSLongVersion", "21"}, {"ApNoComma", 1}, {"BoardId", 12}, {"Ap,", true}});
  std::vector<std::string> keys;
  for (const auto& [key, value] : request.body) keys.push_back(key);
  // A sorted map would put "Ap," first, so this order shows the body keeps insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"Ap,OSLongVersion", "Ap,"}));
}

TEST(TssRequest, ManifestNumbersReadAsHexadecimalTextOrIntegers) {
  struct Case {
    plist::Value value;
    std::optional<std::uint64_t> number;
  };
  // Leading "0x" may repeat ("0x0x0C" is 12) or be absent ("0C" is 12), and a "+" sign is
  // accepted. "0x8101" is 8·4096 + 256 + 1 = 33025, and sixteen F digits give UINT64_MAX. A
  // seventeenth digit overflows and yields nothing. A minus sign, no digits, a non-hex character,
  // a negative integer and a boolean also yield nothing.
  const std::vector<Case> cases = {
      {"0x0C", 12},  {"0x0x0C", 12}, {"0xC", 12},          {"0C", 12},         {12, 12},
      {"0x8101", 33025}, {"+0e", 14}, {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
      {"-C", std::nullopt}, {"0x", std::nullopt}, {"", std::nullopt}, {-12, std::nullopt},
      {"0x1FFFFFFFFFFFFFFFF", std::nullopt}, {"12g", std::nullopt}, {true, std::nullopt},
  };
  for (const Case& c : cases) {
    // Labels any failure with the input's debug text, so the failing case can be told apart.
    SCOPED_TRACE(plist::to_debug_string(c.value));
    EXPECT_EQ(read_manifest_number(c.value), c.number);
  }
}

TEST(TssRequest, TheFirstMatchingIdentityIsChosen) {
  // The first element is skipped because it is not a dictionary, and the second has board 0x0E,
  // which is 14. The third matches through text ("0C" is 12, "0x8101" is 33025). The fourth
  // matches through integers but comes later, so N == 1 shows the first match wins.
  const plist::Dictionary manifest{{"BuildIdentities", plist::Array{plist::Value("not a dictionary"),
                                                                    plist::Dictionary{{"ApBoardID", "0x0E"}, {"ApChipID", 1}},
                                                                    plist::Dictionary{{"ApBoardID", "0C"}, {"ApChipID", "0x8101"}, {"N", 1}},
                                                                    plist::Dictionary{{"ApBoardID", 12}, {"ApChipID", 33025}, {"N", 2}}}}};
  auto identity = find_build_identity(manifest, 12, 33025);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*(*identity)->find("N"), plist::Value(1));
  // No identity has board 13, and an empty manifest has no BuildIdentities. Both report
  // BadBuildManifest.
  EXPECT_EQ(find_build_identity(manifest, 13, 33025).error().kind(), PhonewireError::Kind::BadBuildManifest);
  EXPECT_EQ(find_build_identity(plist::Dictionary{}, 12, 33025).error().kind(), PhonewireError::Kind::BadBuildManifest);
}

TEST(TssRequest, RulesSetTheirActionsWhenEveryConditionHolds) {
  const auto rule = [](plist::Dictionary conditions, plist::Dictionary actions) {
    return plist::Value(plist::Dictionary{{"Conditions", std::move(conditions)}, {"Actions", std::move(actions)}});
  };
  struct Case {
    const char* name;
    plist::Array rules;
    std::vector<std::string> keys;
    plist::Value k;
  };
  // The first case applies with these conditions, so they agree with what default_rule_parameters
  // supplies.
  const plist::Dictionary holds{{"ApRawProductionMode", true}, {"ApRequiresImage4", true}};
  // An applied action re-inserts K, moving it to the end. Any condition on ApInRomDFU, a false
  // condition or an unknown condition key blocks the rule. An action value of 255 leaves K alone.
  // Empty conditions always hold, so the second rule overwrites 1 with 2. Rules that are not
  // dictionaries, or lack Conditions or Actions, are skipped.
  const std::vector<Case> cases = {
      {"applies and moves K to the end", {rule(holds, {{"K", true}})}, {"Digest", "Trusted", "K"}, true},
      {"ApInRomDFU never applies", {rule({{"ApRawProductionMode", true}, {"ApInRomDFU", true}}, {{"K", true}})},
       {"K", "Digest", "Trusted"}, false},
      {"condition false", {rule({{"ApRawProductionMode", false}}, {{"K", true}})}, {"K", "Digest", "Trusted"}, false},
      {"unhandled key", {rule({{"Unknown", true}}, {{"K", true}})}, {"K", "Digest", "Trusted"}, false},
      {"255 leaves the key", {rule(holds, {{"K", 255}})}, {"K", "Digest", "Trusted"}, false},
      {"later rule wins", {rule(holds, {{"K", 1}}), rule({}, {{"K", 2}})}, {"Digest", "Trusted", "K"}, 2},
      {"malformed rules skipped", {plist::Value("x"), plist::Value(plist::Dictionary{{"Actions", plist::Dictionary{}}}),
                                   plist::Value(plist::Dictionary{{"Conditions", plist::Dictionary{}}})},
       {"K", "Digest", "Trusted"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // K starts first, so the resulting key order shows whether any action touched it.
    plist::Dictionary entry{{"K", false}, {"Digest", plist::Data{1}}, {"Trusted", true}};
    apply_restore_rules(entry, default_rule_parameters(), c.rules);
    std::vector<std::string> keys;
    for (const auto& [key, value] : entry) keys.push_back(key);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(*entry.find("K"), c.k);
  }
}

TEST(TssRequest, TrustedItemsAreAddedWithoutInfoAndWithADigest) {
  // NoInfo lacks Info and NotTrusted is not trusted, so both are dropped, as is the non-dictionary
  // NotADictionary. Only NoDigest and WithDigest qualify.
  const plist::Dictionary identity{
      {"Manifest", plist::Dictionary{{"NoInfo", plist::Dictionary{{"Trusted", true}}},
                                     {"NotTrusted", plist::Dictionary{{"Info", plist::Dictionary{}}, {"Trusted", false}}},
                                     {"NotADictionary", 5},
                                     {"NoDigest", plist::Dictionary{{"Info", plist::Dictionary{}}, {"Trusted", true}, {"X", 1}}},
                                     {"WithDigest", plist::Dictionary{{"Digest", plist::Data{7}}, {"Info", plist::Dictionary{}},
                                                                      {"Trusted", true}}}}}};
  TssRequest request;
  // With no rules, entries are copied apart from removing Info and supplying a Digest.
  ASSERT_TRUE(apply_manifest_entries(request, identity, default_rule_parameters(), {}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : request.body) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"NoDigest", "WithDigest"}));
  // Info is removed, the other keys keep their order, and an empty Digest is appended last.
  EXPECT_EQ(*request.body.find("NoDigest"),
            plist::Value(plist::Dictionary{{"Trusted", true}, {"X", 1}, {"Digest", plist::Data{}}}));
  EXPECT_EQ(*request.body.find("WithDigest"), plist::Value(plist::Dictionary{{"Digest", plist::Data{7}}, {"Trusted", true}}));
  // An identity without a Manifest is a BadBuildManifest.
  EXPECT_EQ(apply_manifest_entries(request, plist::Dictionary{}, {}, {}).error().kind(), PhonewireError::Kind::BadBuildManifest);
}

TEST(TssRequest, AnswersAreReadForTheirTicket) {
  // XML text carrying ticket bytes {1, 2}, used as the REQUEST_STRING payload.
  const std::string ticket_plist = *plist::write_xml(plist::Value(plist::Dictionary{{"ApImg4Ticket", plist::Data{1, 2}}}));
  struct Case {
    const char* name;
    std::string answer;
    std::optional<plist::Data> ticket;
    std::string error;
  };
  // Answers are KEY=VALUE pairs joined by '&', and STATUS may be missing. A nonzero status fails
  // with the STATUS and MESSAGE part quoted: surrounding white space is trimmed and any
  // REQUEST_STRING is left out. A missing REQUEST_STRING, a non-dictionary plist and a missing
  // ticket each have their own message. Unparsable text only has to mention "plist".
  const std::vector<Case> cases = {
      {"success", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + ticket_plist, plist::Data{1, 2}, ""},
      {"no status", "MESSAGE=SUCCESS&REQUEST_STRING=" + ticket_plist, plist::Data{1, 2}, ""},
      {"refused with a request string", "  STATUS=94&MESSAGE=not eligible&REQUEST_STRING=" + ticket_plist, std::nullopt,
       "TSS server responded with non-success status (STATUS=94&MESSAGE=not eligible)"},
      {"refused without one", " STATUS=128&MESSAGE=busy \n", std::nullopt,
       "TSS server responded with non-success status (STATUS=128&MESSAGE=busy)"},
      {"no request string", "STATUS=0&MESSAGE=SUCCESS", std::nullopt, "TSS response missing REQUEST_STRING"},
      {"not a dictionary", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + *plist::write_xml(plist::Value(plist::Array{})),
       std::nullopt, "TSS response is not a dictionary"},
      {"no ticket", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + *plist::write_xml(plist::Value(plist::Dictionary{})),
       std::nullopt, "missing ApImg4Ticket data in TSS response"},
      {"not a plist", "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<<<", std::nullopt, "plist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_tss_answer(c.answer);
    if (c.ticket) {
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(*read, *c.ticket);
    } else {
      ASSERT_FALSE(read);
      // Messages are matched as substrings of the displayed error.
      EXPECT_NE(read.error().display().find(c.error), std::string::npos) << read.error().display();
    }
  }
}

}  // namespace
}  // namespace phonewire::tss
