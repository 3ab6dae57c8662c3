/*
 * Checks that starting the host runs the neighbour steps in a fixed order, creates the packs
 * folder, fills in the settings and registers the shared services, and that exit shuts open
 * sessions down before its own steps. Every test uses the SetUpHook fixture, so each gets a fresh
 * TempFolder, LogCapture, RecordingNeighbours and an AppHost built over them. start() appends
 * setup_calls to the recorded calls and exit() appends exit_calls after them. run_on and
 * store_then let blocking test code wait on coroutines that run on the host's runtime, using
 * promises.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/host/app_host.hpp"
#include "app/state/app_state.hpp"
#include "app/state/session_shutdown.hpp"
#include "fakes.hpp"

namespace korvane::app {
namespace {

using testing::FakeSession;
using testing::LogCapture;
using testing::RecordingNeighbours;

// The exact order of neighbour calls that start() must produce. Tests compare the whole recorded
// list against it, so adding or moving a setup step means changing this list too.
const std::vector<std::string> setup_calls{
    "diagnostics_load",  "install_crash_capture", "load_analytics_ledger", "install_analytics",
    "load_known_devices", "mark_running",         "cached_ddi_builds",     "make_ddi_download",
    "packs_dir",          "start_update_loop",    "start_overview_updater",
};
// The steps exit() appends after the setup calls. Tests compare either the last three recorded
// calls or everything past setup_calls.size() against this list.
const std::vector<std::string> exit_calls{"analytics_app_session_end", "mark_clean_exit", "install_staged_update"};

// A fresh folder under the system's temporary folder, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    // The gtest random seed and the test name make the folder name, so each test in one run gets a
    // folder of its own.
    path_ = std::filesystem::temp_directory_path() /
            ("korvane-setup-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything a run that stopped before the destructor left behind, so each test starts
    // from an empty folder.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Leaves a plain file at the path, so a later attempt to create a folder at or below it fails.
void write_file(const std::filesystem::path& path) { std::ofstream(path) << "not a folder"; }

// Runs one coroutine on the host's runtime and waits for it.
void run_on(AppHost& host, std::function<asio::awaitable<void>()> work) {
  // The lambda captures work and done by reference; run_on waits on done below, so both outlive
  // the coroutine's use of them.
  std::promise<void> done;
  host.app()->runtime().spawn(
      [&work, &done]() -> asio::awaitable<void> {
        co_await work();
        done.set_value();
      },
      "test");
  done.get_future().wait();
}

// Sets the promise only once store_session has finished, so a test thread can wait for each of two
// racing stores on its own.
asio::awaitable<void> store_then(AppState& state, SessionEntry entry, std::promise<void>& stored) {
  co_await store_session(state, std::move(entry));
  stored.set_value();
}

// host is declared last because it takes neighbours by reference: members are built in declaration
// order and destroyed in reverse, so the host goes before what it uses.
class SetUpHook : public ::testing::Test {
 protected:
  TempFolder temp;
  LogCapture log;
  RecordingNeighbours neighbours;
  AppHost host{neighbours, {.workers = 2, .blocking_threads = 1}};
};

TEST_F(SetUpHook, CallsTheNeighboursInOrderAndCompletesTheSettings) {
  neighbours.packs_folder = temp.path() / "data" / "packs";
  neighbours.ddi_builds = {temp.path() / "ddi" / "b2", temp.path() / "ddi" / "b1"};
  host.start();
  EXPECT_EQ(neighbours.calls(), setup_calls);
  EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "data" / "packs"));

  const auto config = host.app()->shared().get<AppState>()->config();
  EXPECT_EQ(config.image_folders, neighbours.ddi_builds);
  ASSERT_TRUE(config.image_source);
  EXPECT_EQ(config.image_source->describe(), "test index");
  // The settings are compared as a JSON string byte for byte, so key order and spacing are part of
  // what is expected.
  EXPECT_EQ(host.call("config_get", nlohmann::json::object()).json,
            R"({"attempts_before_fault":3,"tick_ms":1000,"clear_on_connect":false,"clear_on_quit":true})");
  // Each service that setup registers in the shared store must be present once start() returns.
  for (auto* registered : {static_cast<const void*>(host.app()->shared().get<Diagnostics>().get()),
                           static_cast<const void*>(host.app()->shared().get<Analytics>().get()),
                           static_cast<const void*>(host.app()->shared().get<KnownDevices>().get()),
                           static_cast<const void*>(host.app()->shared().get<UpdateState>().get()),
                           static_cast<const void*>(host.app()->shared().get<Graphs>().get())}) {
    EXPECT_NE(registered, nullptr);
  }
}

TEST_F(SetUpHook, APacksFolderThatCannotBeCreatedIsOneWarning) {
  // The file named "packs" blocks two cases: creating "packs" itself, and creating "packs/below",
  // whose parent is not a folder.
  write_file(temp.path() / "packs");
  for (const auto& folder : {temp.path() / "packs", temp.path() / "packs" / "below"}) {
    RecordingNeighbours fresh;
    fresh.packs_folder = folder;
    // Each folder gets its own host and recorder. The full list of setup calls shows that a failed
    // folder creation does not cut setup short.
    AppHost other(fresh, {.workers = 2, .blocking_threads = 1});
    other.start();
    EXPECT_EQ(fresh.calls(), setup_calls) << folder;
  }
  // Two hosts ran, so there are exactly two warnings, one for each host. Only the first is checked
  // for level, path and error; its path is the blocking file itself.
  const auto warnings = log.lines_containing("could not create packs dir");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("WARN"), std::string::npos);
  EXPECT_NE(warnings[0].find("path=\"" + (temp.path() / "packs").string() + "\""), std::string::npos);
  EXPECT_NE(warnings[0].find("error="), std::string::npos);
}

TEST_F(SetUpHook, NoPacksFolderMeansNoMessage) {
  // With no packs folder set, packs_dir is still called (setup_calls holds it), but nothing is
  // created and nothing is logged.
  neighbours.packs_folder.reset();
  host.start();
  EXPECT_EQ(neighbours.calls(), setup_calls);
  EXPECT_TRUE(log.lines_containing("packs dir").empty());
}

TEST_F(SetUpHook, ExitShutsSessionsDownBeforeTheOtherSteps) {
  host.start();
  auto state = host.app()->shared().get<AppState>();
  FakeSession first(host.app()->runtime());
  FakeSession second(host.app()->runtime());
  state->insert_session(first.entry("A", state->next_epoch()));
  state->insert_session(second.entry("B", state->next_epoch()));
  bool shut_down_before_session_end = false;
  // The hook runs at analytics_app_session_end, the first exit step. It records whether both fakes
  // had been shut down and the session table emptied by that moment.
  neighbours.on_session_end = [&](Application& app) {
    shut_down_before_session_end =
        first.shut_down() && second.shut_down() && app.shared().get<AppState>()->sessions().empty();
  };

  host.exit();
  EXPECT_TRUE(shut_down_before_session_end);
  const auto calls = neighbours.calls();
  // The calls after the setup prefix must be exactly exit_calls, so shutting the sessions down
  // adds no neighbour calls of its own.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(setup_calls.size()), calls.end()),
            exit_calls);
}

TEST_F(SetUpHook, ASessionThatDoesNotStopDelaysTheExitOnlyBriefly) {
  host.start();
  auto state = host.app()->shared().get<AppState>();
  FakeSession stuck(host.app()->runtime(), /*hang=*/true);
  state->insert_session(stuck.entry("A", state->next_epoch()));

  host.exit({.session_shutdown_wait = std::chrono::milliseconds(20)});
  const auto calls = neighbours.calls();
  // Even after the wait runs out, all three exit steps still run, and the one warning about
  // sessions is logged.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()), exit_calls);
  EXPECT_EQ(log.lines_containing("sessions did not shut down in time").size(), 1u);
}

TEST_F(SetUpHook, ExitWithNothingOpenOnlyRunsTheExitSteps) {
  host.start();
  host.exit();
  const auto calls = neighbours.calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()), exit_calls);
  // With no sessions open, nothing containing "sessions" is logged at all.
  EXPECT_TRUE(log.lines_containing("sessions").empty());
}

TEST_F(SetUpHook, StoringASessionShutsDownTheOneItReplaces) {
  host.start();
  auto state = host.app()->shared().get<AppState>();
  auto& runtime = host.app()->runtime();
  // Two opens of one phone racing each other: whichever is stored last stays, the other stops.
  for (int round = 0; round < 50; ++round) {
    // Fifty rounds give the two spawned stores many chances to finish in either order.
    FakeSession one(runtime);
    FakeSession two(runtime);
    // Both epochs are taken before either store starts. The epoch kept afterwards tells which
    // store finished last.
    const auto epoch_one = state->next_epoch();
    const auto epoch_two = state->next_epoch();
    std::promise<void> stored_one;
    std::promise<void> stored_two;
    runtime.spawn(
        [&] { return store_then(*state, one.entry("A", epoch_one), stored_one); }, "open one");
    runtime.spawn(
        [&] { return store_then(*state, two.entry("A", epoch_two), stored_two); }, "open two");
    // Each store's promise is waited on, so both stores have finished before the table is read.
    stored_one.get_future().wait();
    stored_two.get_future().wait();

    const auto kept = state->sessions();
    ASSERT_EQ(kept.size(), 1u);
    const bool kept_one = kept[0].epoch == epoch_one;
    // Exactly one fake is shut down: the one whose entry was not kept. A second entry for phone
    // "A" replaces the first.
    EXPECT_EQ(one.shut_down(), !kept_one);
    EXPECT_EQ(two.shut_down(), kept_one);
    // Shuts the kept session down and empties the table, so the next round starts with no
    // sessions. This goes through run_on because shutdown_sessions is a coroutine.
    run_on(host, [&]() -> asio::awaitable<void> { co_await shutdown_sessions(state->take_sessions()); });
  }
}

}  // namespace
}  // namespace korvane::app
