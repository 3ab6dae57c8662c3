/*
 * Tests the ddi_path and ddi_import commands end to end through an AppHost whose data folder is a
 * temporary one, selected through XDG_DATA_HOME before the host starts. The first test shows
 * ddi_path reporting a null path with a ddi_not_found reason until an import copies a folder into
 * the cache. The import replaces image_folders with the single cached entry and leaves every other
 * setting alone. Rejected imports leave the folders unchanged and each one adds a report to
 * RecordingNeighbours. A successful import asks only the sessions blocked for a disk-image reason
 * to reconnect.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/host/app_host.hpp"
#include "app/state/app_state.hpp"
#include "base/build_info.hpp"
#include "fakes.hpp"
#include "session_fakes.hpp"
#include "support/ddi_fixture.hpp"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using korvane::testing::DdiFixture;
using korvane::testing::TempFolder;
using testing::RecordingNeighbours;
using testing::ScriptedSession;
namespace link = core::session::link;

// The disk-image commands over a local data folder of their own.
class DdiCommands : public ::testing::Test {
 protected:
  // The environment must be set before host.start(), because the data folder is taken from
  // XDG_DATA_HOME. KORVANE_DDI is cleared so every test runs with it unset, whatever the caller's
  // environment holds.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ::unsetenv("KORVANE_DDI");
    host.start();
  }
  // Only XDG_DATA_HOME is restored here; KORVANE_DDI stays unset after the test.
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  // Reads image_folders from the current config of the shared AppState, so each call sees the
  // latest update.
  std::vector<fs::path> folders() { return host.app()->shared().get<AppState>()->config().image_folders; }

  // Members are built in declaration order, so the temp folder and neighbours exist before the
  // host that uses them, and the host is destroyed first.
  TempFolder data{"ddi-commands"};
  RecordingNeighbours neighbours;
  AppHost host{neighbours, {.workers = 2, .blocking_threads = 1}};
};

TEST_F(DdiCommands, PathIsNullWithAReasonUntilAnImportFillsTheCache) {
  const Answer none = host.call("ddi_path", nlohmann::json::object());
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.json,
            R"({"path":null,"reason":{"kind":"ddi_not_found","message":"No developer disk image was found on this computer.",)"
            R"("hint":"Korvane downloads it the first time you connect an iPhone.","transient":false}})");

  // Two unrelated settings are changed before the import so the test can check that the import
  // rewrites only image_folders.
  auto state = host.app()->shared().get<AppState>();
  state->update_config([](SessionConfig& settings) {
    settings.attempts_before_fault = 7;
    settings.clear_on_connect = true;
  });
  const fs::path picked = DdiFixture().write(data.path() / "picked");
  const Answer imported = host.call("ddi_import", nlohmann::json{{"path", picked.string()}});
  ASSERT_TRUE(imported.ok) << imported.json;
  const auto answer = nlohmann::json::parse(imported.json);
  const fs::path entry = answer["path"].get<std::string>();
  EXPECT_TRUE(answer["reason"].is_null());
  // The copy lands in <data>/<app_identifier>/ddi, which is inside the temp folder given as
  // XDG_DATA_HOME in SetUp.
  EXPECT_EQ(entry.parent_path(), data.path() / std::string(base::app_identifier) / "ddi");
  EXPECT_EQ(folders(), std::vector<fs::path>{entry});
  EXPECT_EQ(state->config().attempts_before_fault, 7u);  // nothing else changes
  EXPECT_TRUE(state->config().clear_on_connect);

  // The expected text is compact JSON with path before reason, so ddi_path must produce exactly
  // this key order.
  const std::string expected = nlohmann::json{{"path", entry.string()}, {"reason", nullptr}}.dump();
  EXPECT_EQ(host.call("ddi_path", nlohmann::json::object()).json, expected);
  // Neither the failed lookup nor the import counts as a fault, so no report is expected.
  EXPECT_TRUE(neighbours.reports().empty());
}

TEST_F(DdiCommands, ImportRejectsRelativePathsAndUnreadableFoldersChangingNothing) {
  const std::vector<fs::path> before = folders();
  struct Case {
    std::string path;
    std::string kind;
  };
  // The first two paths are not absolute. "C:folder" names a drive without a root. The third is
  // absolute but points to an empty folder, so it fails at the reading step rather than at path
  // validation.
  const std::vector<Case> cases = {
      {"relative/folder", "ddi_import_invalid"},
      {"C:folder", "ddi_import_invalid"},
      {(data.path() / "no-manifest").string(), "ddi_unreadable"},
  };
  // The folder is created so that the third case reaches the read of an existing but empty folder.
  fs::create_directories(data.path() / "no-manifest");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Answer rejected = host.call("ddi_import", nlohmann::json{{"path", c.path}});
    ASSERT_FALSE(rejected.ok);
    EXPECT_EQ(nlohmann::json::parse(rejected.json)["kind"], c.kind);
  }
  EXPECT_EQ(folders(), before);
  // One report per rejection, in call order, each naming the command and the error kind.
  EXPECT_EQ(neighbours.reports(), (std::vector<std::string>{"import ddi_import - ddi_import_invalid",
                                                            "import ddi_import - ddi_import_invalid",
                                                            "import ddi_import - ddi_unreadable"}));
}

TEST_F(DdiCommands, AnImportMakesTheSessionsBlockedForWantOfADiskImageConnectAgain) {
  auto state = host.app()->shared().get<AppState>();
  // Builds a Blocked link state whose reason carries only the given kind.
  auto blocked = [](std::string_view kind) -> core::session::LinkState {
    return link::Blocked{core::device::ErrorReason{kind, "message", "hint", false}};
  };
  struct Phone {
    std::string udid;
    core::session::LinkState link;
    bool reconnects;
  };
  // Only the four disk-image kinds in Blocked should reconnect. A locked device, a mount failure
  // held as Fault, and a Ready link must be left alone.
  const std::vector<Phone> phones = {
      {"not-found", blocked("ddi_not_found"), true},
      {"unreadable", blocked("ddi_unreadable"), true},
      {"download-failed", blocked("ddi_download_failed"), true},
      {"download-rejected", blocked("ddi_download_rejected"), true},
      {"locked", blocked("device_locked"), false},
      {"mount-failed", link::Fault{core::device::ErrorReason{"ddi_mount_failed", "message", "hint", false}}, false},
      {"ready", link::Ready{}, false},
  };
  std::vector<std::unique_ptr<ScriptedSession>> sessions;
  for (const Phone& phone : phones) {
    sessions.push_back(std::make_unique<ScriptedSession>(host.app()->runtime(), phone.link));
    // Each udid gets a fresh epoch, and the test requires insert_session to return false for every
    // one of them.
    ASSERT_FALSE(state->insert_session(sessions.back()->entry(phone.udid, state->next_epoch())));
  }

  // A failed import asks no one.
  ASSERT_FALSE(host.call("ddi_import", nlohmann::json{{"path", (data.path() / "nothing-here").string()}}).ok);
  const Answer imported = host.call("ddi_import", nlohmann::json{{"path", DdiFixture().write(data.path() / "picked").string()}});
  ASSERT_TRUE(imported.ok) << imported.json;

  for (std::size_t i = 0; i < phones.size(); ++i) {
    SCOPED_TRACE(phones[i].udid);
    if (phones[i].reconnects) {
      // The reconnect runs asynchronously after the command answers, so the test polls until the
      // session has served one request.
      EXPECT_TRUE(testing::eventually([&] { return sessions[i]->served() == 1; }));
      EXPECT_EQ(sessions[i]->requests(), std::vector<std::string>{"reconnect"});
    }
  }
  // The others are left as they are.
  for (std::size_t i = 0; i < phones.size(); ++i) {
    if (!phones[i].reconnects) EXPECT_TRUE(sessions[i]->requests().empty()) << phones[i].udid;
  }
}

}  // namespace
}  // namespace korvane::app
