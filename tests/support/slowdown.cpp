/*
 * Returns the factor the build defines as KORVANE_TEST_SLOWDOWN.
 */
#include "support/slowdown.hpp"

namespace korvane::testing {

int slowdown() { return KORVANE_TEST_SLOWDOWN; }

}  // namespace korvane::testing
