/*
 * Checks PoisonMutex. A guard destroyed while a TaskPanic unwinds marks the mutex poisoned, and
 * after that lock throws a TaskPanic carrying the constructor's message. lock_unless_poisoned
 * returns an empty result instead.
 */
#include <gtest/gtest.h>

#include "base/panic.hpp"
#include "base/poison_mutex.hpp"

namespace korvane::base {
namespace {

TEST(PoisonMutex, UnwindingHolderPoisonsAndNextLockPanics) {
  PoisonMutex<int> config("config mutex poisoned", 3);
  *config.lock() = 4;
  EXPECT_EQ(*config.lock(), 4);
  try {
    // The guard is still alive when the exception leaves this scope, and that is what poisons the
    // mutex.
    auto guard = config.lock();
    throw TaskPanic{"boom"};
  } catch (const TaskPanic&) {
  }
  EXPECT_TRUE(config.poisoned());
  try {
    (void)config.lock();
    FAIL() << "locking a poisoned mutex must panic";
  } catch (const TaskPanic& p) {
    EXPECT_EQ(p.message, "config mutex poisoned");
  }
}

TEST(PoisonMutex, LockUnlessPoisonedSkipsInsteadOfPanicking) {
  PoisonMutex<int> counts("counts mutex poisoned", 1);
  // The first dereference opens the returned optional-like guard and the second reaches the int.
  if (auto guard = counts.lock_unless_poisoned()) **guard = 2;
  EXPECT_EQ(*counts.lock(), 2);
  try {
    auto guard = counts.lock_unless_poisoned();
    throw TaskPanic{"boom"};
  } catch (const TaskPanic&) {
  }
  EXPECT_TRUE(counts.poisoned());
  EXPECT_FALSE(counts.lock_unless_poisoned());
}

}  // namespace
}  // namespace korvane::base
