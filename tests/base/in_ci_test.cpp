/*
 * Checks that in_ci counts a CI run for "true", "1" and "yes", and not when CI is unset, empty,
 * "false" or "0"; each value is set only for one loop pass.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/required.hpp"
#include "support/scoped_env.hpp"

namespace {

TEST(InCi, AnyValueButEmptyFalseOrZeroCounts) {
  struct Case {
    std::optional<std::string> value;
    bool ci;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{"", false}, Case{"false", false}, Case{"0", false},
                        Case{"true", true}, Case{"1", true}, Case{"yes", true}}) {
    const korvane::testing::ScopedEnv ci("CI", c.value);
    EXPECT_EQ(korvane::testing::in_ci(), c.ci) << "CI=" << c.value.value_or("(unset)");
  }
}

}  // namespace
