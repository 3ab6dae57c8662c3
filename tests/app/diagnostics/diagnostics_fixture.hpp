/*
 * Shared support for the diagnostics tests. utc turns a UTC calendar date and time of day into a
 * wall time. DiagnosticsFolder gives each test its own temporary folder path, removed before and
 * after the test, plus a virtual clock that starts at noon UTC.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/fs/files.hpp"

namespace korvane::app::diagnostics::testing {

// A UTC time of day on a calendar date.
inline base::WallTime utc(int year, unsigned month, unsigned day, int hours = 0, int minutes = 0, int seconds = 0) {
  using namespace std::chrono;
  const sys_days date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  return base::WallTime{date} + std::chrono::hours{hours} + std::chrono::minutes{minutes} +
         std::chrono::seconds{seconds};
}

// A fresh folder per test, removed afterwards, and a virtual clock.
class DiagnosticsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id, suite name and test name all go into the folder name, so parallel test
    // processes and separate tests never share a folder.
    folder = std::filesystem::temp_directory_path() /
             ("korvane-diag-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // This clears what an earlier aborted run left behind. The folder itself is not created here;
    // write creates parent folders as it needs them.
    std::filesystem::remove_all(folder);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::string read(const std::filesystem::path& path) const {
    auto text = base::fs::read_all(path);
    // A file that can't be read yields "<missing>" rather than an error, so a failed comparison
    // prints readable text.
    return text ? *text : std::string("<missing>");
  }
  void write(const std::filesystem::path& path, std::string_view text) const {
    std::filesystem::create_directories(path.parent_path());
    // An ASSERT inside a helper only returns from write; the calling test keeps running after the
    // failure is recorded.
    ASSERT_TRUE(base::fs::write_atomic(path, text));
  }

  std::filesystem::path folder;
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>(utc(2026, 12, 13, 12));
};

}  // namespace korvane::app::diagnostics::testing
