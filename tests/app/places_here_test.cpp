// The computer's own position: the fix, its fallbacks and the errors a person sees.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/places/here.hpp"
#include "support/async_test.hpp"
#include "support/slowdown.hpp"

namespace korvane::app::places {
namespace {

using namespace std::chrono_literals;
using platform::PositionFailure;
using platform::PositionReading;

// Answers a scripted outcome, or waits for the deadline like a service that never answers.
class FakeSource final : public platform::PositionSource {
 public:
  // With no outcome given, the source never answers.
  explicit FakeSource(std::optional<std::expected<PositionReading, PositionFailure>> outcome)
      : outcome_(std::move(outcome)) {}

  // Sleeps until the deadline that locate_here passes, then reports a timeout, so that function's
  // own limit is what ends the wait.
  std::expected<PositionReading, PositionFailure> locate(std::chrono::steady_clock::time_point deadline) override {
    if (outcome_) return *outcome_;
    std::this_thread::sleep_until(deadline);
    return std::unexpected(PositionFailure{PositionFailure::Kind::timeout, "no answer"});
  }

 private:
  std::optional<std::expected<PositionReading, PositionFailure>> outcome_;
};

// Runs locate_here to completion on a fresh fake source with a two-second limit by default.
std::expected<HereFix, AppError> locate(std::optional<std::expected<PositionReading, PositionFailure>> outcome,
                                        std::chrono::milliseconds limit = 2s) {
  return korvane::testing::run_coroutine(locate_here(std::make_shared<FakeSource>(std::move(outcome)), limit));
}

TEST(HereLocate, ReadingBecomesAFixWithAFallbackAccuracy) {
  // A non-positive, NaN or infinite accuracy is replaced by 65, and a positive one is kept. The
  // reading also uses the edge values latitude 90 and longitude -180, which must be accepted.
  const std::pair<double, double> accuracies[] = {{12.5, 12.5}, {0, 65}, {-3, 65}, {NAN, 65}, {INFINITY, 65}};
  for (const auto& [given, expected] : accuracies) {
    const auto fix = locate(PositionReading{90, -180, given});
    ASSERT_TRUE(fix.has_value()) << given;
    EXPECT_EQ(fix->accuracy_m, expected) << given;
  }
  // A whole longitude is written as 2.0, and the fix is tagged with the desktop source.
  EXPECT_EQ(here_fix_to_json(*locate(PositionReading{48.5, 2, 10})),
            R"({"coordinate":{"latitude":48.5,"longitude":2.0},"accuracy_m":10.0,"source":"desktop"})");
}

TEST(HereLocate, ErrorsTellWhatWentWrong) {
  struct Case {
    std::expected<PositionReading, PositionFailure> outcome;
    std::string_view kind;
    bool transient;
  };
  // A refusal is permanent, while an unavailable service is transient. A NaN latitude or a
  // longitude of 180.5 is reported as unavailable too.
  const Case cases[] = {
      {std::unexpected(PositionFailure{PositionFailure::Kind::denied, "refused"}), "location_denied", false},
      {std::unexpected(PositionFailure{PositionFailure::Kind::unavailable, "GeoClue is not running"}),
       "location_unavailable", true},
      {PositionReading{NAN, 0, 5}, "location_unavailable", true},
      {PositionReading{0, 180.5, 5}, "location_unavailable", true},
  };
  for (const auto& c : cases) {
    const auto fix = locate(c.outcome);
    ASSERT_FALSE(fix.has_value()) << c.kind;
    EXPECT_EQ(fix.error().kind, c.kind);
    EXPECT_EQ(fix.error().transient, c.transient);
  }
  EXPECT_EQ(locate(PositionReading{NAN, 0, 5}).error().message, "This computer couldn't work out where it is.");
}

TEST(HereLocate, ServiceThatNeverAnswersTimesOut) {
  const auto started = std::chrono::steady_clock::now();
  // A 300 ms limit against a source that never answers; the five-second bound only checks that the
  // call returns rather than hanging.
  const auto fix = locate(std::nullopt, 300ms);
  ASSERT_FALSE(fix.has_value());
  EXPECT_EQ(fix.error().kind, "location_timeout");
  EXPECT_EQ(fix.error().message, "Locating this computer took too long.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// A private message bus with no location service on it: the error says so.
TEST(HereLocate, BusWithoutGeoClueGivesAClearError) {
  // The address and then the pid are printed on stdout, one per line.
  FILE* daemon = ::popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 2>/dev/null", "r");
  if (!daemon) GTEST_SKIP() << "dbus-daemon is not installed";
  std::array<char, 512> line{};
  std::string address;
  std::string pid;
  if (std::fgets(line.data(), line.size(), daemon)) address = line.data();
  // With --fork the daemon outlives the pipe, so pclose returns while it keeps running; the pid is
  // kept to stop it with SIGTERM after the lookup. fgets keeps the line endings, which the next
  // lines strip.
  if (std::fgets(line.data(), line.size(), daemon)) pid = line.data();
  ::pclose(daemon);
  while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();
  // This also skips when the shell ran but found no daemon, since both lines then stay empty.
  if (address.empty() || pid.empty()) GTEST_SKIP() << "dbus-daemon did not start";

  // The answer comes at once; the limit only bounds the wait for a slow build's thread and bus.
  const auto fix = korvane::testing::run_coroutine(
      locate_here(platform::make_geoclue_position_source(address), korvane::testing::patient(5s)));
  ::kill(std::stoi(pid), SIGTERM);
  ASSERT_FALSE(fix.has_value());
  EXPECT_EQ(fix.error().kind, "location_unavailable");
  // The message joins a fixed prefix with the failure text from the source.
  EXPECT_EQ(fix.error().message,
            "The location service couldn't report this computer's location: GeoClue is not running on this computer");
  EXPECT_NE(fix.error().hint.find("GeoClue"), std::string_view::npos);
}

}  // namespace
}  // namespace korvane::app::places
