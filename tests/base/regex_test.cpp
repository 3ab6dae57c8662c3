/*
 * Tests the Regex wrapper. compile returns an optional-like result. search answers found or not
 * found, or gives no value when it cannot run. replace calls a callback for each match and keeps
 * the matched text wherever the callback returns nullopt.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text/regex.hpp"

namespace korvane::base::text {
namespace {

// Replaces every match with the same text, dereferencing on the assumption that replace succeeds.
std::string replace_all(const Regex& regex, std::string_view subject, std::string_view with) {
  return *regex.replace(subject, [&](const Regex::Match&) { return std::optional<std::string>(with); });
}

TEST(Regex, ReplacesNonOverlappingMatchesLeftToRightAndKeepsWhatTheRuleKeeps) {
  const auto digits = *Regex::compile(R"(\d+)");
  // Matches start at bytes 1, 4, 8 and 13: "22" is kept, and each of the two Arabic-Indic digits
  // takes two bytes.
  const auto out = digits.replace("a1 b22 c333 d٤٥", [](const Regex::Match& m) -> std::optional<std::string> {
    if (m.text() == "22") return std::nullopt;
    return "<" + std::to_string(m.begin()) + ">";
  });
  EXPECT_EQ(*out, "a<1> b22 c<8> d<13>");  // Unicode digits count; offsets are in bytes
}

TEST(Regex, GroupsThatTookNoPartAreAbsent) {
  const auto regex = *Regex::compile("(a)|(b)");
  const auto out = regex.replace("ab", [](const Regex::Match& m) {
    return std::optional<std::string>(m.group(1) ? "1" : m.group(2) ? "2" : "?");
  });
  EXPECT_EQ(*out, "12");
}

TEST(Regex, EmptyMatchesStepOverWholeCharacters) {
  // x* matches empty at 0, then "x" at byte 2, then empty at the end. The step after the first
  // empty match moves past both bytes of é, giving "-é--".
  EXPECT_EQ(replace_all(*Regex::compile("x*"), "éx", "-"), "-é--");
}

TEST(Regex, DollarMatchesOnlyAtTheVeryEnd) {
  const auto regex = *Regex::compile("end$");
  EXPECT_FALSE(*regex.search("the end\n"));
  EXPECT_TRUE(*regex.search("the end"));
}

// The lower-case ä in the pattern has to match the upper-case Ä, which needs Unicode case folding.
TEST(Regex, CaseFoldingIsUnicode) { EXPECT_TRUE(*Regex::compile("(?i)ärger")->search("ÄRGER")); }

TEST(Regex, RefusesInvalidUtf8AndRunawaySearches) {
  EXPECT_FALSE(Regex::compile("a").value().search(std::string("\xFF", 1)).has_value());
  const auto runaway = *Regex::compile(R"((a|aa)+\d)");
  // The nested alternation backtracks heavily on 64 a's with no digit, so search gives up and
  // returns no value rather than false.
  EXPECT_FALSE(runaway.search(std::string(64, 'a') + "c").has_value());
  EXPECT_FALSE(Regex::compile("(unclosed").has_value());
}

}  // namespace
}  // namespace korvane::base::text
