// Unpacking verified update packages into the versions folder and finding the one to run.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "platform/self_update.hpp"
#include "support/package_builder.hpp"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using korvane::testing::make_update_package;
using korvane::testing::PackageEntry;

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    versions = fs::temp_directory_path() / ("korvane-self-update-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(versions);
  }
  void TearDown() override { fs::remove_all(versions); }
  // What the folder holds, besides `current`.
  std::vector<std::string> folders() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(versions))
      if (entry.path().filename() != "current") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path versions;
};

const PackageEntry program{"korvane", "#!/bin/sh\n", 0755};

TEST(Versions, NewerOnlyByNumbers) {
  EXPECT_TRUE(is_newer_version("0.4.0", "0.3.5"));
  EXPECT_TRUE(is_newer_version("0.3.10", "0.3.9"));
  EXPECT_TRUE(is_newer_version("1", "0.9.9"));
  EXPECT_FALSE(is_newer_version("0.3.5", "0.3.5"));
  EXPECT_FALSE(is_newer_version("0.3.5.0", "0.3.5"));
  EXPECT_FALSE(is_newer_version("0.3.4", "0.3.5"));
  for (const char* odd : {"", "1.", ".1", "1..2", "01.2", "1.2.3.4.5", "1.2-beta", "../1", "v1"})
    EXPECT_FALSE(is_version_text(odd)) << odd;
}

TEST_F(SelfUpdate, InstallsSwitchesAndRunsOnlyNewerVersions) {
  ASSERT_TRUE(install_update_package(versions, "0.4.0", make_update_package({program, {"lib/x.txt", "x"}})));
  EXPECT_EQ(fs::read_symlink(versions / "current"), "0.4.0");
  EXPECT_EQ(staged_executable(versions, "0.3.5"), versions / "0.4.0" / "korvane");
  // The staged program itself, or a newer one, does not hand over again.
  EXPECT_FALSE(staged_executable(versions, "0.4.0"));
  EXPECT_FALSE(staged_executable(versions, "0.5.0"));

  // A second install replaces the link atomically and keeps the earlier folder.
  ASSERT_TRUE(install_update_package(versions, "0.4.1", make_update_package({program})));
  EXPECT_EQ(fs::read_symlink(versions / "current"), "0.4.1");
  EXPECT_EQ(folders(), (std::vector<std::string>{"0.4.0", "0.4.1"}));
}

TEST_F(SelfUpdate, RefusesUnsafeOrIncompletePackagesAndLeavesCurrentAlone) {
  ASSERT_TRUE(install_update_package(versions, "0.4.0", make_update_package({program})));
  struct Case {
    const char* name;
    std::string version;
    std::string package;
    const char* says;
  };
  const Case cases[] = {
      {"climbs out", "0.5.0", make_update_package({program, {"../escape", "x"}}), "outside its folder"},
      {"absolute", "0.5.0", make_update_package({program, {"/tmp/escape", "x"}}), "outside its folder"},
      {"link", "0.5.0", make_update_package({program, {"lib", "", 0644, false, "/etc"}}), "other than files"},
      {"no program", "0.5.0", make_update_package({{"readme", "x"}}), "no executable korvane"},
      {"program not executable", "0.5.0", make_update_package({{"korvane", "x", 0644}}), "no executable korvane"},
      {"not an archive", "0.5.0", "this is not a tar archive", "package: "},
      {"version is a path", "../0.5.0", make_update_package({program}), "not a version"},
  };
  for (const auto& c : cases) {
    const auto refused = install_update_package(versions, c.version, c.package);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_NE(refused.error().find(c.says), std::string::npos) << c.name << ": " << refused.error();
    EXPECT_EQ(fs::read_symlink(versions / "current"), "0.4.0") << c.name;
    EXPECT_EQ(folders(), std::vector<std::string>{"0.4.0"}) << c.name;
  }
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "escape"));
}

TEST_F(SelfUpdate, NothingInstalledOrADamagedLinkRunsThisProgram) {
  EXPECT_FALSE(staged_executable(versions, "0.3.5"));
  fs::create_directories(versions);
  fs::create_symlink("../elsewhere/9.9.9", versions / "current");
  EXPECT_FALSE(staged_executable(versions, "0.3.5"));
  fs::remove(versions / "current");
  fs::create_symlink("9.9.9", versions / "current");
  EXPECT_FALSE(staged_executable(versions, "0.3.5"));  // the folder is missing
}

}  // namespace
}  // namespace korvane::platform
