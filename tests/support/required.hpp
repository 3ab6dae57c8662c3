#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace korvane::testing {

// Whether the tests run in CI, where nothing a test needs may be missing: CI is set to anything
// but "", "false" or "0" (runners set "true" or "1").
inline bool in_ci() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string_view value(ci);
  return !value.empty() && value != "false" && value != "0";
}

}  // namespace korvane::testing

// Ends the test when something it needs is not there: a skip on a developer's machine, a failure
// that names what is missing in CI. For a test body or SetUp.
#define KORVANE_REQUIRE(present, what)                                    \
  do {                                                                    \
    if (!(present)) {                                                     \
      if (::korvane::testing::in_ci()) GTEST_FAIL() << "missing: " << what; \
      GTEST_SKIP() << "missing: " << what;                                \
    }                                                                     \
  } while (false)
