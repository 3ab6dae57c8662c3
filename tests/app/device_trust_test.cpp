/*
 * Checks TrustRequests, which is handed each listing's rows and decides when to send a trust
 * request for an untrusted phone and what state that row shows in the meantime. The fixture's pair
 * function counts requests, marks the request and answer steps, sleeps `answer_after` on the
 * virtual clock and then returns `outcome`. RecordingReports keeps every attempt outcome and every
 * reported failure. `list()` runs one listing that includes a second phone whose row must never
 * change, then lets the io_context settle. `advance()` moves the clock and settles again, so
 * pending requests finish only when a test moves time.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "app/devices/trust_requests.hpp"
#include "support/async_test.hpp"

namespace korvane::app::devices {
namespace {

using namespace std::chrono_literals;
using core::device::DeviceError;
using core::device::DeviceRow;
using core::device::DeviceUnavailable;
using core::observe::ObserveStep;
using PairResult = std::expected<void, DeviceError>;

// What the trust requests told diagnostics.
class RecordingReports final : public DeviceReports {
 public:
  // One reported failure: its error code, what triggered the request, and how many locked waits it
  // went through.
  struct Failure {
    std::string kind;
    std::string trigger;
    std::uint32_t locked_waits;
  };
  void record_attempt(const AttemptRow& row) override { attempts.emplace_back(row.outcome); }
  void report_trust_failure(const TrustFailure& failure) override {
    failures.push_back(Failure{std::string(failure.error.code()), std::string(failure.trigger), failure.locked_waits});
  }
  std::vector<std::string> attempts;
  std::vector<Failure> failures;
};

constexpr std::string_view phone = "00008120-TRUSTME";

class TrustRequestsTest : public ::testing::Test {
 protected:
  // Every request answers after `answer_after` on the virtual clock with `outcome`.
  PairResult outcome = PairResult{};
  base::Duration answer_after = 1s;
  int requests = 0;

  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  std::shared_ptr<RecordingReports> reports = std::make_shared<RecordingReports>();
  asio::io_context io;
  std::shared_ptr<TrustRequests> trust = std::make_shared<TrustRequests>(
      io.get_executor(), clock,
      [this](std::string, core::observe::Observe observe) -> asio::awaitable<PairResult> {
        ++requests;
        observe.step(ObserveStep::trust_request);
        observe.step(ObserveStep::trust_answer);
        // With a zero `answer_after` the answer comes in the same turn of the loop, without arming
        // a timer.
        if (answer_after > base::Duration{}) co_await clock->sleep_for(answer_after);
        co_return outcome;
      },
      reports);

  // One listing: the phone as the core listed it (absent when `listed` is false) beside a phone
  // that can be driven. Returns what the phone shows.
  std::optional<DeviceUnavailable> list(bool listed = true) {
    std::vector<DeviceRow> rows{core::device::unreadable_row("00008120-OTHER", core::device::Transport::usb,
                                                             DeviceUnavailable::network_only)};
    if (listed) rows.push_back(core::device::unreadable_row(std::string(phone), core::device::Transport::usb,
                                                            DeviceUnavailable::not_trusted));
    trust->prompt_untrusted_devices(rows);
    korvane::testing::run_until_idle(io);
    // The other phone is network_only rather than untrusted, so the trust logic must leave its row
    // unchanged.
    EXPECT_EQ(rows.front().unavailable, DeviceUnavailable::network_only);
    return listed ? rows.back().unavailable : std::nullopt;
  }

  void advance(base::Duration by) {
    clock->advance(by);
    korvane::testing::run_until_idle(io);
  }
};

TEST_F(TrustRequestsTest, ANewUntrustedPhoneShowsPendingAtOnceAndIsAskedOnce) {
  EXPECT_EQ(list(), DeviceUnavailable::trust_pending);
  // The second listing shares the request still in flight, so `requests` stays 1.
  EXPECT_EQ(list(), DeviceUnavailable::trust_pending);
  EXPECT_EQ(requests, 1);

  // Accepted: still pending while the multiplexer's record is not listed yet, asked again after the cool-down.
  advance(1s);
  EXPECT_EQ(reports->attempts, std::vector<std::string>{"ok"});
  // The answer came at 1 s. At 15 s on the clock (14 s after the answer) there is no new request;
  // at 16 s the phone is asked again.
  advance(14s);
  EXPECT_EQ(list(), DeviceUnavailable::trust_pending);
  EXPECT_EQ(requests, 1);
  advance(1s);
  EXPECT_EQ(list(), DeviceUnavailable::trust_pending);
  EXPECT_EQ(requests, 2);
}

TEST_F(TrustRequestsTest, ADeclineSticksUntilThePhoneLeavesAListing) {
  outcome = std::unexpected(DeviceError{core::device::NotPaired{}});
  // The decline at 1 s keeps the row not_trusted across listings 30 s apart with no further
  // request; only a listing without the phone clears it, and the next sighting is treated as a
  // plug-in.
  list();
  advance(1s);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list(), DeviceUnavailable::not_trusted);
    advance(30s);
  }
  EXPECT_EQ(requests, 1);
  ASSERT_EQ(reports->failures.size(), 1u);
  EXPECT_EQ(reports->failures[0].kind, "not_paired");
  EXPECT_EQ(reports->attempts, std::vector<std::string>{"dont_trust"});

  list(false);  // unplugged
  EXPECT_EQ(list(), DeviceUnavailable::trust_pending);
  EXPECT_EQ(requests, 2);
  advance(1s);
  EXPECT_EQ(reports->failures.back().trigger, "plug_in");
}

TEST_F(TrustRequestsTest, AFailedRequestCoolsDownBeforeTheNextOne) {
  outcome = std::unexpected(DeviceError{core::device::Device{phonewire::PhonewireError::unexpected_response("odd")}});
  list();
  advance(1s);
  EXPECT_EQ(reports->attempts, std::vector<std::string>{"failed"});
  // A failed request shows not_trusted until its cool-down ends: still 1 request at 11 s, a second
  // at 16 s, reported with the trigger reask where the first was plug_in.
  advance(10s);
  EXPECT_EQ(list(), DeviceUnavailable::not_trusted);
  EXPECT_EQ(requests, 1);
  advance(5s);
  EXPECT_EQ(list(), DeviceUnavailable::trust_pending);
  EXPECT_EQ(requests, 2);
  advance(1s);
  ASSERT_EQ(reports->failures.size(), 2u);
  EXPECT_EQ(reports->failures[0].trigger, "plug_in");
  EXPECT_EQ(reports->failures[1].trigger, "reask");
}

TEST_F(TrustRequestsTest, ALockedPhoneIsAskedEveryThreeSecondsWithOneReport) {
  outcome = std::unexpected(DeviceError{core::device::DeviceLocked{}});
  answer_after = {};
  list();
  EXPECT_EQ(requests, 1);
  // A locked answer comes back at once and the phone is asked again 3 s later: at 2999 ms there is
  // no new request, and 1 ms more brings one. The whole run yields one failure report, which
  // counts one locked wait, and no attempt row.
  for (int i = 0; i < 3; ++i) {
    advance(2999ms);
    EXPECT_EQ(requests, 1 + i);
    EXPECT_EQ(list(), DeviceUnavailable::trust_pending);
    advance(1ms);
    EXPECT_EQ(requests, 2 + i);
  }
  ASSERT_EQ(reports->failures.size(), 1u);
  EXPECT_EQ(reports->failures[0].kind, "device_locked");
  EXPECT_EQ(reports->failures[0].locked_waits, 1u);
  EXPECT_TRUE(reports->attempts.empty());

  // Unplugged: the request ends within one wait, without asking again.
  list(false);
  // After the listing without the phone, the waiting request ends inside one 3 s wait without
  // asking again, records one unplugged attempt and leaves no sleeper on the clock.
  advance(3s);
  EXPECT_EQ(requests, 4);
  EXPECT_EQ(reports->attempts, std::vector<std::string>{"unplugged"});
  EXPECT_EQ(clock->sleepers(), 0u);
}

}  // namespace
}  // namespace korvane::app::devices
