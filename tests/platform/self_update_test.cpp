// Unpacking verified update packages into the versions folder and finding the one to run.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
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

// A program that reports `version` as the real one does.
PackageEntry program(std::string_view version) {
  return {"korvane", "#!/bin/sh\necho Korvane " + std::string(version) + "\n", 0755};
}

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
  ASSERT_TRUE(install_update_package(versions, "0.4.0", make_update_package({program("0.4.0"), {"lib/x.txt", "x"}})));
  EXPECT_EQ(fs::read_symlink(versions / "current"), "0.4.0");
  EXPECT_EQ(staged_executable(versions, "0.3.5"), versions / "0.4.0" / "korvane");
  // The staged program itself, or a newer one, does not hand over again.
  EXPECT_FALSE(staged_executable(versions, "0.4.0"));
  EXPECT_FALSE(staged_executable(versions, "0.5.0"));

  // A second install replaces the link atomically and keeps the earlier folder.
  ASSERT_TRUE(install_update_package(versions, "0.4.1", make_update_package({program("0.4.1")})));
  EXPECT_EQ(fs::read_symlink(versions / "current"), "0.4.1");
  EXPECT_EQ(folders(), (std::vector<std::string>{"0.4.0", "0.4.1"}));
}

TEST_F(SelfUpdate, RefusesUnsafeOrIncompletePackagesAndLeavesCurrentAlone) {
  ASSERT_TRUE(install_update_package(versions, "0.4.0", make_update_package({program("0.4.0")})));
  struct Case {
    const char* name;
    std::string version;
    std::string package;
    const char* says;
  };
  const Case cases[] = {
      {"climbs out", "0.5.0", make_update_package({program("0.5.0"), {"../escape", "x"}}), "outside its folder"},
      {"absolute", "0.5.0", make_update_package({program("0.5.0"), {"/tmp/escape", "x"}}), "outside its folder"},
      {"link", "0.5.0", make_update_package({program("0.5.0"), {"lib", "", 0644, false, "/etc"}}), "other than files"},
      {"no program", "0.5.0", make_update_package({{"readme", "x"}}), "no executable korvane"},
      {"program not executable", "0.5.0", make_update_package({{"korvane", "x", 0644}}), "no executable korvane"},
      {"not an archive", "0.5.0", "this is not a tar archive", "package: "},
      {"version is a path", "../0.5.0", make_update_package({program("0.5.0")}), "not a version"},
      {"program reports another version", "0.5.0", make_update_package({program("0.4.9")}), "reports version \"0.4.9\", not 0.5.0"},
      {"program reports nothing", "0.5.0", make_update_package({{"korvane", "#!/bin/sh\n", 0755}}), "reports version \"\", not 0.5.0"},
      {"program fails", "0.5.0", make_update_package({{"korvane", "#!/bin/sh\nexit 3\n", 0755}}), "failed to report its version"},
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

TEST_F(SelfUpdate, AnInstallKeepsTheVersionBeforeItAndRemovesOlderOnes) {
  for (const char* version : {"0.4.0", "0.4.1", "0.4.2"})
    ASSERT_TRUE(install_update_package(versions, version, make_update_package({program(version)})));
  EXPECT_EQ(folders(), (std::vector<std::string>{"0.4.1", "0.4.2"}));
  // Installing the current version again switches nothing and removes nothing.
  ASSERT_TRUE(install_update_package(versions, "0.4.2", make_update_package({program("0.4.2")})));
  EXPECT_EQ(folders(), (std::vector<std::string>{"0.4.1", "0.4.2"}));
  EXPECT_EQ(fs::read_symlink(versions / "current"), "0.4.2");
}

TEST_F(SelfUpdate, AnInstallKeepsTheFolderTheRunningProgramWasStartedFrom) {
  for (const char* version : {"0.4.0", "0.4.1"})
    ASSERT_TRUE(install_update_package(versions, version, make_update_package({program(version)})));
  fs::create_symlink(versions / "0.4.0", versions / "started-from");
  const InstallContext running_0_4_0{.self = versions / "started-from" / "korvane"};
  ASSERT_TRUE(install_update_package(versions, "0.4.2", make_update_package({program("0.4.2")}), running_0_4_0));
  EXPECT_EQ(folders(), (std::vector<std::string>{"0.4.0", "0.4.1", "0.4.2", "started-from"}));
  fs::remove(versions / "started-from");
  ASSERT_TRUE(install_update_package(versions, "0.4.3", make_update_package({program("0.4.3")})));
  EXPECT_EQ(folders(), (std::vector<std::string>{"0.4.2", "0.4.3"}));
}

TEST_F(SelfUpdate, AProgramThatKeepsRunningAfterItsVersionIsKilledWithinTheLimit) {
  const auto started = std::chrono::steady_clock::now();
  const auto refused = install_update_package(
      versions, "0.5.0",
      make_update_package({{"korvane", "#!/bin/sh\necho Korvane 0.5.0\nexec >&- 2>&-\nexec sleep 60\n", 0755}}),
      InstallContext{.version_limit = std::chrono::milliseconds(300)});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("did not report its version in time"), std::string::npos) << refused.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_FALSE(fs::exists(versions / "current"));
}

// A folder whose program reports a lower version than its name must not be handed over to again
// and again.
TEST_F(SelfUpdate, NeverHandsOverToItselfOrAfterAHandOver) {
  ASSERT_TRUE(install_update_package(versions, "0.4.0", make_update_package({program("0.4.0")})));
  const auto staged = versions / "0.4.0" / "korvane";
  EXPECT_EQ(handover_target(versions, "0.3.5", "/proc/self/exe"), staged);
  EXPECT_EQ(handover_target(versions, "0.3.5", staged), std::nullopt) << "the running program is the staged one";
  fs::create_symlink(staged, versions / "alias");
  EXPECT_EQ(handover_target(versions, "0.3.5", versions / "alias"), std::nullopt) << "compared as files, not as names";

  ::setenv(handed_over_variable, "1", 1);
  EXPECT_EQ(handover_target(versions, "0.3.5", "/proc/self/exe"), std::nullopt) << "a handed-over program stays";
  ::unsetenv(handed_over_variable);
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
