#include "support/required.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets CI for one test and puts back what was there.
class ScopedCi {
 public:
  explicit ScopedCi(const char* value) {
    if (const char* old = std::getenv("CI")) saved_ = old;
    if (value) {
      ::setenv("CI", value, 1);
    } else {
      ::unsetenv("CI");
    }
  }
  ~ScopedCi() {
    if (saved_) {
      ::setenv("CI", saved_->c_str(), 1);
    } else {
      ::unsetenv("CI");
    }
  }
  ScopedCi(const ScopedCi&) = delete;
  ScopedCi& operator=(const ScopedCi&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(InCi, AnyValueButEmptyFalseOrZeroCounts) {
  struct Case {
    const char* value;
    bool ci;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"false", false}, Case{"0", false},
                        Case{"true", true}, Case{"1", true}, Case{"yes", true}}) {
    const ScopedCi ci(c.value);
    EXPECT_EQ(korvane::testing::in_ci(), c.ci) << "CI=" << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
