// Programs the application starts get the descriptor limit it was started with, not the one the
// browser shell raised it to.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/package_install.hpp"
#include "platform/self_update.hpp"
#include "platform/shell_open.hpp"
#include "support/package_builder.hpp"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;

// The soft limit this process "was started with" in these tests, below any usual hard limit.
constexpr rlim_t started_limit = 777;

// Lowers the soft limit to `started_limit`, then raises it as `korvane --browser` does. False
// when the hard limit leaves no room for that.
bool start_low_and_raise() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max <= started_limit) return false;
  limit.rlim_cur = started_limit;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  raise_descriptor_limit();
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur == limit.rlim_max;
}

class ChildLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    if (!start_low_and_raise()) GTEST_SKIP() << "the hard descriptor limit is too low to raise";
    dir_ = fs::temp_directory_path() / ("korvane-child-limits-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    setrlimit(RLIMIT_NOFILE, &saved_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  rlimit saved_{};
  fs::path dir_;
};

TEST_F(ChildLimits, ProgramsStartWithTheLimitThisProcessStartedWith) {
  std::string printed;
  const std::string_view arguments[] = {"-c", "ulimit -n"};
  const auto ran = run_reading_output("/bin/sh", arguments, [&](std::span<const char> piece) { printed.append(piece.data(), piece.size()); });
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(printed, std::to_string(started_limit) + "\n");

  // An update's program reports the limit it sees as its version.
  const std::string version = "0." + std::to_string(started_limit);
  const auto package = korvane::testing::make_update_package({{"korvane", "#!/bin/sh\necho Korvane 0.$(ulimit -n)\n", 0755}});
  const auto installed = install_update_package(dir_ / "versions", version, package);
  EXPECT_TRUE(installed) << installed.error();
}

TEST_F(ChildLimits, AProgramThatCannotRunFailsToStart) {
  const auto ran = run_reading_output(dir_ / "missing", {}, [&](std::span<const char>) {});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), std::errc::no_such_file_or_directory);
}

// The desktop's handler of an address scheme, set up for this test alone, writes down its limit.
// In a process of its own: GLib reads the desktop's folders once per process.
TEST_F(ChildLimits, TheDesktopsHandlerStartsWithTheLimitThisProcessStartedWith) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = dir_;
  EXPECT_EXIT(
      {
        fs::create_directories(dir / "data" / "applications");
        fs::create_directories(dir / "config");
        const fs::path probe = dir / "probe";
        std::ofstream(probe) << "#!/bin/sh\nulimit -n > '" << (dir / "limit.part").string() << "'\nmv '"
                             << (dir / "limit.part").string() << "' '" << (dir / "limit").string() << "'\n";
        fs::permissions(probe, fs::perms::owner_all);
        std::ofstream(dir / "data" / "applications" / "korvane-limit-probe.desktop")
            << "[Desktop Entry]\nType=Application\nName=Limit probe\nExec=" << probe.string()
            << " %u\nMimeType=x-scheme-handler/x-korvane-probe;\n";
        std::ofstream(dir / "config" / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/x-korvane-probe=korvane-limit-probe.desktop\n";
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (dir / "none").c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("DISPLAY");
        if (!desktop_launcher().open_default("x-korvane-probe:check", false)) std::exit(2);
        for (int waited = 0; waited < 1000 && !fs::exists(dir / "limit"); ++waited)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::stringstream limit;
        limit << std::ifstream(dir / "limit").rdbuf();
        fs::remove_all(dir);
        std::exit(limit.str() == std::to_string(started_limit) + "\n" ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvane::platform
