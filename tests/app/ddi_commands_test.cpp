#include <gtest/gtest.h>

#include <cstdlib>

#include "app/host/app_host.hpp"
#include "app/state/app_state.hpp"
#include "base/build_info.hpp"
#include "fakes.hpp"
#include "support/ddi_fixture.hpp"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using korvane::testing::DdiFixture;
using korvane::testing::TempFolder;
using testing::RecordingNeighbours;

// The disk-image commands over a local data folder of their own.
class DdiCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ::unsetenv("KORVANE_DDI");
    host.start();
  }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  std::vector<fs::path> folders() { return host.app()->shared().get<AppState>()->config().image_folders; }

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
  EXPECT_EQ(entry.parent_path(), data.path() / std::string(base::app_identifier) / "ddi");
  EXPECT_EQ(folders(), std::vector<fs::path>{entry});
  EXPECT_EQ(state->config().attempts_before_fault, 7u);  // nothing else changes
  EXPECT_TRUE(state->config().clear_on_connect);

  const std::string expected = nlohmann::json{{"path", entry.string()}, {"reason", nullptr}}.dump();
  EXPECT_EQ(host.call("ddi_path", nlohmann::json::object()).json, expected);
  EXPECT_TRUE(neighbours.reports().empty());
}

TEST_F(DdiCommands, ImportRejectsRelativePathsAndUnreadableFoldersChangingNothing) {
  const std::vector<fs::path> before = folders();
  struct Case {
    std::string path;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"relative/folder", "ddi_import_invalid"},
      {"C:folder", "ddi_import_invalid"},
      {(data.path() / "no-manifest").string(), "ddi_unreadable"},
  };
  fs::create_directories(data.path() / "no-manifest");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Answer rejected = host.call("ddi_import", nlohmann::json{{"path", c.path}});
    ASSERT_FALSE(rejected.ok);
    EXPECT_EQ(nlohmann::json::parse(rejected.json)["kind"], c.kind);
  }
  EXPECT_EQ(folders(), before);
  EXPECT_EQ(neighbours.reports(), (std::vector<std::string>{"import ddi_import - ddi_import_invalid",
                                                            "import ddi_import - ddi_import_invalid",
                                                            "import ddi_import - ddi_unreadable"}));
}

}  // namespace
}  // namespace korvane::app
