#pragma once

#include <chrono>

namespace korvane::testing {

// How many times slower than a plain build this build runs: 1, more under the sanitizers (the
// build says so, see KORVANE_TEST_SLOWDOWN in the top-level CMakeLists.txt).
int slowdown();

// A limit on waiting for real work (threads, processes, sockets), stretched by the build's
// slowdown. It only bounds how long a test waits for a result; what the result must be is
// unchanged.
template <typename Rep, typename Period>
std::chrono::duration<Rep, Period> patient(std::chrono::duration<Rep, Period> limit) {
  return limit * slowdown();
}

}  // namespace korvane::testing
