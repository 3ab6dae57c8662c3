/*
 * Tests the per-attempt step recorder. An Observe bound to an ObserveRecord writes each entered
 * step as the current step and moves the step it leaves into steps_ok. It also keeps the last
 * detail, Developer Mode and disk-image facts. A default-constructed Observe records nothing. The
 * tests also cover observe_run, which hands a coroutine its Observe and returns the output
 * together with the record.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "core/observe/observe.hpp"
#include "support/async_test.hpp"

namespace korvane::core::observe {
namespace {

using S = ObserveStep;

TEST(Observe, StepsLeftBehindAreKeptInOrderOnce) {
  const struct {
    std::vector<S> steps;
    std::vector<std::uint8_t> steps_ok;
    std::uint8_t step;
  } cases[] = {
      {{S::provider, S::developer_mode, S::tunnel_probe, S::tunnel_probe, S::tunnel}, {7, 8, 9}, 13},
      {{S::tunnel_probe, S::tunnel, S::tunnel_probe}, {9, 13}, 9},
      {{S::heartbeat}, {}, 15},
  };
  for (const auto& c : cases) {
    ObserveRecord record;
    const Observe observe{record};
    // The Observe is const yet still writes, so it holds a reference to the record rather than a
    // copy.
    for (auto s : c.steps) observe.step(s);
    EXPECT_EQ(record.steps_ok, c.steps_ok);
    EXPECT_EQ(record.step, c.step);
  }
}

TEST(Observe, ResetEmptiesAndTheNextFirstStepAppendsNothing) {
  ObserveRecord record;
  const Observe observe{record};
  observe.step(S::provider);
  observe.detail(phonewire::PhonewireError::socket(std::make_error_code(std::errc::broken_pipe)));
  observe.detail(phonewire::PhonewireError::unexpected_response("second"));
  observe.developer_mode(false);
  observe.disk_image(DiskImageFact::present);
  // Only the second detail survives, so each detail replaces the one before.
  EXPECT_EQ(record.detail, "UnexpectedResponse(\"second\")");
  EXPECT_EQ(record.developer_mode, "off");
  EXPECT_EQ(record.disk_image, "present");

  const auto taken = observe.take();
  observe.reset();
  EXPECT_EQ(record, ObserveRecord{});
  // After a reset there is no previous step to move into steps_ok, so entering a step appends
  // nothing.
  observe.step(S::tunnel);
  EXPECT_TRUE(record.steps_ok.empty());
  // A copy taken earlier does not follow the record.
  EXPECT_EQ(taken.step, 7);
  EXPECT_EQ(taken.detail, "UnexpectedResponse(\"second\")");
}

TEST(Observe, OutsideAScopeNothingIsRecorded) {
  // Default construction binds no record; every call below is a no-op and take yields an empty
  // record whose step is no_step.
  const Observe outside;
  outside.step(S::tunnel);
  outside.developer_mode(true);
  outside.reset();
  const auto taken = outside.take();
  EXPECT_EQ(taken, ObserveRecord{});
  EXPECT_EQ(taken.step, no_step);
}

TEST(Observe, RunReturnsTheOutputWithTheRecord) {
  auto [output, record] = korvane::testing::run_coroutine(observe_run([](Observe observe) -> asio::awaitable<int> {
    for (auto s : {S::service, S::listed, S::lockdown, S::pair_record_lookup}) observe.step(s);
    co_return 42;
  }));
  EXPECT_EQ(output, 42);
  // The last of the four steps, pair_record_lookup with value 3, stays current and is not in
  // steps_ok.
  EXPECT_EQ(record.steps_ok, (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(record.step, 3);
  EXPECT_EQ(step_name(S::developer_services), "developer_services");
}

}  // namespace
}  // namespace korvane::core::observe
