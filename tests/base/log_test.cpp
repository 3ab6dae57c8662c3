/*
 * Tests the log filter, line format and install pipeline. config_from_env takes the filter text
 * and a second, colour-disabling value, with null meaning unset. It builds a Config whose filter
 * decides for each level and target whether a line is written. format_line renders one line with
 * or without colour escapes. install connects a Config to a sink until uninstall and refuses a
 * second install while one is active.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/log.hpp"

namespace korvane::base::log {
namespace {

// One case: the filter text, the level and target of a line, and whether that line should be
// written.
struct FilterCase {
  const char* korvane_log;  // null: unset
  Level level;
  const char* target;
  bool written;
};

// Parameterised fixture, so each FilterCase below runs DecidesWhatIsWritten once.
class LogFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterTest, DecidesWhatIsWritten) {
  const auto& c = GetParam();
  // The colour value is left unset because only the filter text matters here.
  const Config config = config_from_env(c.korvane_log, nullptr);
  EXPECT_EQ(config.filter.enabled(c.level, c.target), c.written)
      << "KORVANE_LOG=" << (c.korvane_log ? c.korvane_log : "<unset>") << " target " << c.target;
}

// By default phonewire targets are refused even at ERROR, while korvane_app and korvane_core pass
// at INFO.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilterTest,
    ::testing::Values(
        // Unset: the default filter, INFO and above of both layers.
        FilterCase{nullptr, Level::info, "korvane_app", true},
        FilterCase{nullptr, Level::warn, "korvane_core::session", true},
        FilterCase{nullptr, Level::debug, "korvane_app", false},
        FilterCase{nullptr, Level::error, "phonewire::usbmuxd", false},
        // Unparsable: the default filter again.
        FilterCase{"korvane_app=loud", Level::info, "korvane_core", true},
        FilterCase{"%%%", Level::info, "korvane_app", true},
        FilterCase{"korvane_app=debug,=info", Level::debug, "korvane_app", false},
        // Empty: no directive, nothing is written.
        FilterCase{"", Level::error, "korvane_app", false},
        // One layer at DEBUG: only that layer.
        FilterCase{"korvane_app=debug", Level::debug, "korvane_app", true},
        FilterCase{"korvane_app=debug", Level::info, "korvane_core", false},
        // A directive covers sub-modules, not names that merely share a prefix.
        FilterCase{"korvane_app=debug", Level::debug, "korvane_app::graphs", true},
        FilterCase{"korvane_app=debug", Level::debug, "korvane_apple", false},
        // The most specific directive decides.
        FilterCase{"korvane_app=warn,korvane_app::graphs=trace", Level::trace, "korvane_app::graphs::cache", true},
        FilterCase{"korvane_app=warn,korvane_app::graphs=trace", Level::info, "korvane_app::places", false},
        FilterCase{"korvane_core=off", Level::error, "korvane_core", false},
        // A bare level applies to every target.
        FilterCase{"debug", Level::debug, "phonewire::tss", true}));

TEST(LogConfig, InvalidUtf8FilterFallsBackToDefault) {
  // 0xFF makes the text invalid UTF-8, so the whole setting is dropped and the default lets INFO
  // through for korvane_core.
  const Config config = config_from_env("korvane_app=\xff", nullptr);
  EXPECT_TRUE(config.filter.enabled(Level::info, "korvane_core"));
}

TEST(LogConfig, NoColorOnlyWhenNonEmpty) {
  // Colour stays on when the value is unset or empty, and turns off for a non-empty value such as
  // "1".
  EXPECT_TRUE(config_from_env(nullptr, nullptr).colour);
  EXPECT_TRUE(config_from_env(nullptr, "").colour);
  EXPECT_FALSE(config_from_env(nullptr, "1").colour);
}

TEST(LogLine, HoldsTimestampLevelTargetMessageAndFields) {
  const auto line = format_line("2026-01-01T00:00:00.000000Z", Level::info, "korvane_app", "Korvane starting",
                                {{"version", "0.3.5"}, {"attempt", 2}, {"ok", true}}, false);
  // Fields follow the message as key=value, with strings quoted and numbers and booleans bare.
  // Without colour the line holds no escape byte.
  EXPECT_EQ(line, "2026-01-01T00:00:00.000000Z  INFO korvane_app: Korvane starting version=\"0.3.5\" attempt=2 ok=true");
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  const auto coloured = format_line("t", Level::warn, "korvane_core", "m", {}, true);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
}

TEST(LogPipeline, WritesOnlyWhatPassesAndRefusesSecondInstall) {
  // Clears any logger an earlier test left installed, since install refuses while one is active.
  uninstall();
  std::vector<std::string> lines;
  // "1" turns colour off, the filter passes korvane_app at INFO and above, and the sink keeps
  // every written line.
  ASSERT_TRUE(install(config_from_env("korvane_app=info", "1"), [&](std::string_view l) { lines.emplace_back(l); }));
  EXPECT_FALSE(install(Config{}, [](std::string_view) {}));
  KLOG(info, "korvane_app", "Korvane starting", {"version", "0.3.5"});
  // debug is below korvane_app's threshold, and korvane_core has no directive at all. So only the
  // first KLOG reaches the sink.
  KLOG(debug, "korvane_app", "hidden");
  KLOG(error, "korvane_core", "hidden too");
  uninstall();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO korvane_app: Korvane starting version=\"0.3.5\""), std::string::npos);
}

}  // namespace
}  // namespace korvane::base::log
