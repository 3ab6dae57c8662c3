/*
 * Checks the session settings' round trip with the settings page's DTO: defaults serialise in a
 * fixed key order, the tick is reported truncated to whole milliseconds, and applying a DTO clamps
 * its values while leaving image_folders alone and clearing failure_hook.
 */
#include <gtest/gtest.h>

#include "app/state/session_config.hpp"

namespace korvane::app {
namespace {

// An observer whose callbacks do nothing, set as failure_hook so the test can see apply_config_dto
// clear it.
struct SilentFailureHook final : core::session::SessionObserver {
  void attempt_started(core::session::ConnectTrigger) override {}
  void attempt_succeeded(const core::observe::ObserveRecord&) override {}
  void attempt_abandoned(const core::observe::ObserveRecord&) override {}
  void link_failed(const core::session::LinkFailure&) override {}
};

TEST(SessionSettings, DefaultsSerialiseInKeyOrder) {
  EXPECT_EQ(config_dto_to_json(config_to_dto(SessionConfig{})).dump(),
            R"({"attempts_before_fault":3,"tick_ms":1000,"clear_on_connect":false,"clear_on_quit":true})");
}

TEST(SessionSettings, TickIsReportedInWholeMilliseconds) {
  SessionConfig config;
  // 1,500,900 µs is 1500.9 ms, reported as 1500: truncated, not rounded.
  config.tick = std::chrono::microseconds(1'500'900);
  EXPECT_EQ(config_to_dto(config).tick_ms, 1500u);
}

TEST(SessionSettings, ApplyingThePagesValuesClampsAndKeepsTheDiskImageParts) {
  struct Case {
    ConfigDto sent;
    ConfigDto stored;
  };
  // Attempts below 1 become 1 while larger ones such as 4,000,000,000 stay; tick_ms below 200
  // becomes 200 and anything above 10,000, up to UINT64_MAX, becomes 10,000.
  const Case cases[] = {
      {{0, 50, true, false}, {1, 200, true, false}},
      {{1, 199, false, true}, {1, 200, false, true}},
      {{7, 200, false, false}, {7, 200, false, false}},
      {{4'000'000'000u, 10'000, true, true}, {4'000'000'000u, 10'000, true, true}},
      {{2, 10'001, false, false}, {2, 10'000, false, false}},
      {{2, UINT64_MAX, false, false}, {2, 10'000, false, false}},
  };
  for (const auto& c : cases) {
    SessionConfig config;
    config.image_folders = {"/cache/build"};
    config.failure_hook = std::make_shared<SilentFailureHook>();
    apply_config_dto(c.sent, config);
    EXPECT_EQ(config_to_dto(config), c.stored) << "tick_ms " << c.sent.tick_ms;
    EXPECT_EQ(config.image_folders.size(), 1u);
    EXPECT_FALSE(config.failure_hook);
  }
}

}  // namespace
}  // namespace korvane::app
