/*
 * Tests the application's shared state: the session list keyed by phone UDID with epochs, the
 * epoch counter, the watcher slot, settings read as copies, and a panic poisoning the settings
 * lock. A multi-threaded stress test edits sessions concurrently.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "app/state/app_state.hpp"
#include "base/panic.hpp"
#include "fakes.hpp"

namespace korvane::app {
namespace {

using testing::FakeSession;

// Renders each session as "udid@epoch" in list order, so one vector comparison checks both the
// members and their order.
std::vector<std::string> udids_of(const AppState& state) {
  std::vector<std::string> udids;
  for (const auto& copy : state.sessions()) udids.push_back(copy.udid + "@" + std::to_string(copy.epoch));
  return udids;
}

class AppStateSessions : public ::testing::Test {
 protected:
  base::Runtime runtime{2, 1};
  FakeSession phone{runtime};
  std::shared_ptr<AppState> state = make_app_state();
};

TEST_F(AppStateSessions, InsertReplacesTheSamePhoneAndAppendsAtTheEnd) {
  EXPECT_FALSE(state->insert_session(phone.entry("A", 1)));
  EXPECT_FALSE(state->insert_session(phone.entry("B", 2)));
  // Inserting a UDID already held answers the replaced entry (epoch 1) and moves the phone to the
  // end: A@1, B@2, then A@3 gives B@2, A@3.
  const auto replaced = state->insert_session(phone.entry("A", 3));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->epoch, 1u);
  EXPECT_EQ(udids_of(*state), (std::vector<std::string>{"B@2", "A@3"}));
  // UDIDs compare byte for byte.
  EXPECT_FALSE(state->session("a"));
  EXPECT_FALSE(state->session("A "));
  EXPECT_EQ(state->session("A")->epoch, 3u);
}

TEST_F(AppStateSessions, RemoveByEpochLeavesANewerSessionOfThePhone) {
  state->insert_session(phone.entry("A", 1));
  state->insert_session(phone.entry("A", 2));
  // Removal goes by epoch, not UDID: epoch 1 was replaced, so removing it finds nothing and A@2
  // stays.
  EXPECT_FALSE(state->remove_session(1));
  EXPECT_EQ(udids_of(*state), std::vector<std::string>{"A@2"});
  EXPECT_EQ(state->remove_session(2)->udid, "A");
  EXPECT_TRUE(state->sessions().empty());
}

TEST_F(AppStateSessions, TakeKeepsTheOrderOfTheRest) {
  for (std::uint64_t epoch = 1; const char* udid : {"A", "B", "C"}) state->insert_session(phone.entry(udid, epoch++));
  // An unknown UDID is taken as nothing and all three stay; taking B answers its entry and keeps A
  // before C.
  EXPECT_FALSE(state->take_session("Z"));
  EXPECT_EQ(udids_of(*state).size(), 3u);
  EXPECT_EQ(state->take_session("B")->epoch, 2u);
  EXPECT_EQ(udids_of(*state), (std::vector<std::string>{"A@1", "C@3"}));
  EXPECT_EQ(state->take_sessions().size(), 2u);
  EXPECT_TRUE(state->take_sessions().empty());
}

TEST(AppState, EpochsStartAtOneAndGrow) {
  AppState state(std::make_shared<const PlacesClients>());
  EXPECT_EQ(state.next_epoch(), 1u);
  EXPECT_EQ(state.next_epoch(), 2u);
}

TEST(AppState, StoringAnotherWatcherCancelsTheOneItReplaces) {
  base::Runtime runtime(2, 1);
  AppState state(std::make_shared<const PlacesClients>());
  auto watcher = runtime.spawn(
      []() -> asio::awaitable<void> {
        base::Notify never;
        co_await never.wait();
      },
      "watcher");
  state.set_watch(watcher);
  EXPECT_TRUE(state.watching());
  state.set_watch(std::nullopt);
  EXPECT_FALSE(state.watching());
  // Cancellation completes asynchronously, so this polls up to 500 times 2 ms, about one second,
  // for the watcher to finish.
  for (int i = 0; i < 500 && !watcher.finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(watcher.finished());
}

TEST(AppState, SettingsCopiesAreIndependentUntilStored) {
  AppState state(std::make_shared<const PlacesClients>());
  SessionConfig copy = state.config();
  copy.image_folders.push_back("/tmp/build");
  copy.attempts_before_fault = 9;
  EXPECT_TRUE(state.config().image_folders.empty());
  EXPECT_EQ(state.config().attempts_before_fault, 3u);
  state.set_config(copy);
  EXPECT_EQ(state.config().image_folders.size(), 1u);
}

TEST(AppState, APanicWhileChangingTheSettingsPoisonsThem) {
  AppState state(std::make_shared<const PlacesClients>());
  EXPECT_THROW(state.update_config([](SessionConfig&) { base::panic("boom"); }), base::TaskPanic);
  try {
    // After the panic, reading the settings throws TaskPanic with the poison message instead of
    // answering.
    state.config();
    FAIL() << "a poisoned settings lock must be fatal";
  } catch (const base::TaskPanic& panic) {
    EXPECT_EQ(panic.message, "config mutex poisoned");
  }
  // The other parts have their own locks.
  EXPECT_TRUE(state.sessions().empty());
}

// Run under ThreadSanitizer by the tsan preset: commands and the device watcher edit the
// session list from many threads at once.
TEST(AppStateStress, ConcurrentInsertTakeAndRemoveKeepOneEntryPerPhone) {
  base::Runtime runtime(2, 1);
  FakeSession phone(runtime);
  auto state = make_app_state();
  constexpr int threads = 6;
  constexpr int rounds = 2000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        // The UDID cycles over four phones, shifted per thread, so the threads keep colliding on
        // the same entries.
        const std::string udid = "phone-" + std::to_string((t + i) % 4);
        switch (i % 4) {
          case 0:
          case 1: state->insert_session(phone.entry(udid, state->next_epoch())); break;
          case 2: state->take_session(udid); break;
          case 3:
            // Removes by the epochs of a snapshot while other threads insert; an epoch replaced in
            // the meantime is not found, as the removal test above shows.
            for (const auto& copy : state->sessions()) state->remove_session(copy.epoch);
            break;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();

  const auto remaining = state->sessions();
  std::set<std::string> udids;
  // set::insert reports a repeat, so any UDID listed twice fails with its name.
  for (const auto& copy : remaining) EXPECT_TRUE(udids.insert(copy.udid).second) << copy.udid << " twice";
  // Only cases 0 and 1 draw an epoch, half of each thread's rounds: 6 × 2000 / 2 = 6000 draws, so
  // the next answer is 6001.
  EXPECT_EQ(state->next_epoch(), static_cast<std::uint64_t>(threads * rounds / 2 + 1));
}

}  // namespace
}  // namespace korvane::app
