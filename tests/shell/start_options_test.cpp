/*
 * Checks that parse_command_line picks the start mode and its settings from the arguments, and
 * that every unknown or malformed argument comes back as one UsageError line naming the bad value
 * and, when it follows a mode flag, that mode.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "shell/command_line.hpp"

namespace korvane::shell {
namespace {

// Lets each call pass the arguments as a braced list.
StartMode parse(std::vector<std::string_view> arguments) { return parse_command_line(arguments); }

TEST(StartOptions, ChoosesTheWayToStart) {
  // No arguments opens the window without automation.
  ASSERT_TRUE(std::holds_alternative<StartWindow>(parse({})));
  EXPECT_FALSE(std::get<StartWindow>(parse({})).automation);
  ASSERT_TRUE(std::holds_alternative<StartWindow>(parse({"--automation"})));
  EXPECT_TRUE(std::get<StartWindow>(parse({"--automation"})).automation);
  EXPECT_NE(usage_text().find("korvane --automation"), std::string_view::npos);
  EXPECT_TRUE(std::holds_alternative<ShowHelp>(parse({"--help"})));
  EXPECT_TRUE(std::holds_alternative<ShowHelp>(parse({"-h"})));
  EXPECT_TRUE(std::holds_alternative<ShowVersion>(parse({"--version"})));
  EXPECT_TRUE(std::holds_alternative<StartInvoke>(parse({"invoke", "host_platform"})));
  ASSERT_TRUE(std::holds_alternative<StartBrowser>(parse({"--browser"})));
  // --browser alone leaves the port at 0.
  EXPECT_EQ(std::get<StartBrowser>(parse({"--browser"})).port, 0);
  EXPECT_EQ(std::get<StartBrowser>(parse({"--browser", "--port", "8123"})).port, 8123);
  // 65535, the largest TCP port, is still accepted.
  EXPECT_EQ(std::get<StartBrowser>(parse({"--browser", "--port", "65535"})).port, 65535);
  EXPECT_FALSE(std::get<StartBrowser>(parse({"--browser", "--port", "0"})).test_hooks);
  // --test-hooks may come before --port; both are read after --browser.
  const auto hooks = std::get<StartBrowser>(parse({"--browser", "--test-hooks", "--port", "7"}));
  EXPECT_TRUE(hooks.test_hooks);
  EXPECT_EQ(hooks.port, 7);
}

TEST(StartOptions, RejectsWhatItDoesNotKnowInOneLine) {
  const struct {
    std::vector<std::string_view> arguments;
    std::string_view message;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus' (see korvane --help)"},
      {{"browser"}, "unknown option 'browser' (see korvane --help)"},
      {{"--automation", "--browser"}, "unknown option '--browser' for --automation (see korvane --help)"},
      {{"--browser", "--verbose"}, "unknown option '--verbose' for --browser (see korvane --help)"},
      {{"--browser", "--port"}, "--port needs a port number"},
      {{"--browser", "--port", "65536"}, "--port needs a port number from 0 to 65535, not '65536'"},
      {{"--browser", "--port", "-1"}, "--port needs a port number from 0 to 65535, not '-1'"},
      {{"--browser", "--port", "80x"}, "--port needs a port number from 0 to 65535, not '80x'"},
      {{"--browser", "--port", ""}, "--port needs a port number from 0 to 65535, not ''"},
  };
  for (const auto& c : cases) {
    const StartMode mode = parse(c.arguments);
    // ASSERT ends the test at the first case that is not an error, since std::get below would
    // throw on another mode.
    ASSERT_TRUE(std::holds_alternative<UsageError>(mode)) << c.message;
    EXPECT_EQ(std::get<UsageError>(mode).message, c.message);
  }
}

}  // namespace
}  // namespace korvane::shell
