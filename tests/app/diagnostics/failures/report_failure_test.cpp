/*
 * Runs report_failure and the device listing trackers against a real Application whose diagnostics
 * state is loaded on a virtual clock. Each test then checks the error counts per kind and the
 * report bodies that reach the queue. Reports are built off the calling thread, so reports() polls
 * the queue length and then waits a little longer before reading the entries. The base fixture
 * keeps the state in memory. The derived fixture keeps it in a data folder, so the stored queue
 * file can be searched for identifying text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include <unistd.h>

#include "app/application.hpp"
#include "app/diagnostics/failures/report_failure.hpp"
#include "app/diagnostics/queue/report_queue.hpp"
#include "app/diagnostics/state/diagnostics.hpp"
#include "app/diagnostics/state/process_values.hpp"
#include "app/diagnostics/tracking/device_listing.hpp"
#include "app/host/standard_neighbours.hpp"
#include "base/async/runtime.hpp"
#include "base/fs/files.hpp"

namespace korvane::app::diagnostics::failures {
namespace {

using core::device::DeviceListing;
using core::device::DeviceRow;
using core::device::ListingFailure;
using namespace std::chrono_literals;

constexpr std::string_view udid = "00008110-000A1B2C3D4E5F60";

// An application with an in-memory diagnostics state (no folder) on a virtual clock.
class ReportFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The enabled flag is set outside this fixture, so TearDown turns it back on to keep a test
    // that disables it from affecting later tests.
    state::set_diagnostics_enabled(true);
    state::LoadInputs inputs;
    inputs.local_data_dir = data_dir;
    inputs.clock = clock;
    inputs.version = "0.3.5";
    // A user name and home path are given so the tests can check that both are removed from
    // reports.
    inputs.redact.user = "someone";
    inputs.redact.home = "/home/someone";
    diagnostics = state::diagnostics_load(std::move(inputs));
    // Managing the state on the app is how report_failure and the trackers reach it.
    app.shared().manage(diagnostics);
  }
  void TearDown() override { state::set_diagnostics_enabled(true); }

  // The queued report bodies once every build has finished.
  std::vector<nlohmann::json> reports(std::size_t expected) {
    // Polling gives up after 10 seconds, and the checks on the returned bodies then fail.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (queue::queue_len(diagnostics->queue) >= expected) break;
      std::this_thread::sleep_for(5ms);
    }
    // The extra wait lets a report that should have been refused reach the queue, so the size
    // checks can catch it.
    std::this_thread::sleep_for(50ms);
    std::vector<nlohmann::json> bodies;
    for (const auto& entry : *diagnostics->queue.entries.lock()) bodies.push_back(nlohmann::json::parse(entry.body));
    return bodies;
  }
  std::uint64_t counted(std::string_view kind) {
    // Counts are kept per day, then per surface, then per kind. The total adds up one kind across
    // all of them.
    auto days = diagnostics->counts.days.lock();
    std::uint64_t total = 0;
    for (const auto& [key, day] : *days) {
      for (const auto& [surface, codes] : day.errors) {
        const auto found = codes.find(kind);
        if (found != codes.end()) total += found->second;
      }
    }
    return total;
  }

  static Failure failure(std::string detail) {
    return Failure{.phase = "connect", .step = core::observe::ObserveStep::tunnel, .kind = "tunnel_failed",
                   .message = "The tunnel failed.", .detail = std::move(detail), .udid = std::string(udid),
                   .trigger = FailureTrigger::open};
  }

  std::optional<std::filesystem::path> data_dir;  // none: the state lives in memory only
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  base::Runtime runtime{1, 1};
  StandardNeighbours neighbours;
  // The app and the diagnostics state share one clock, which these tests never advance. All gate
  // decisions therefore happen at a single instant.
  Application app{runtime, neighbours, nullptr, clock};
  std::shared_ptr<state::Diagnostics> diagnostics;
};

TEST_F(ReportFailureTest, DisabledDiagnosticsCountAndReportNothing) {
  state::set_diagnostics_enabled(false);
  // While disabled, the failure is neither counted nor queued. The flag is turned back on before
  // reports(0) reads the queue.
  report_failure(app, failure("refused"));
  EXPECT_EQ(counted("tunnel_failed"), 0u);
  state::set_diagnostics_enabled(true);
  EXPECT_TRUE(reports(0).empty());
}

TEST_F(ReportFailureTest, ReportsRedactedCutTextsAndNeverTheUdid) {
  // The detail holds the udid, the redacted user name, and 3,000 filler characters, more than the
  // 2,000-byte cut.
  Failure first = failure("refused at " + std::string(udid) + " for someone " + std::string(3'000, 'x'));
  // The 18 steps exceed the 16 a report keeps.
  for (std::uint8_t step = 0; step < 18; ++step) first.observation.steps_ok.push_back(step);
  first.observation.detail = "raw";
  report_failure(app, std::move(first));
  const auto bodies = reports(1);
  ASSERT_EQ(bodies.size(), 1u);
  const auto& report = bodies[0];
  EXPECT_EQ(report["phone"], nullptr) << "an unlisted phone without a hint has no facts";
  EXPECT_EQ(report["failure"]["steps_ok"].size(), 16u);
  EXPECT_EQ(report["failure"]["steps_ok"][15], "heartbeat");
  const std::string detail = report["failure"]["detail"];
  EXPECT_LE(detail.size(), 2'000u);
  EXPECT_EQ(detail.find(udid), std::string::npos) << detail;
  EXPECT_EQ(detail.find("someone"), std::string::npos) << detail;
  // The whole body is searched, not only the detail.
  EXPECT_EQ(report.dump().find(udid), std::string::npos);
  EXPECT_EQ(report["computer"]["platform"], "linux");
}

TEST_F(ReportFailureTest, GateRefusalsStillCountAndDigitsDoNotMakeANewFailure) {
  // Both failures are counted. The masked digits give them one fingerprint, so the gate refuses
  // the second report inside the half-hour interval.
  report_failure(app, failure("refused by port 62078"));
  report_failure(app, failure("refused by port 51234"));
  EXPECT_EQ(counted("tunnel_failed"), 2u);
  EXPECT_EQ(reports(1).size(), 1u);
}

// Declared here so the file fixture's test can use it before its definition below.
DeviceRow row(std::string id, std::string name);

// The same with the state kept in a local data folder, whose queue file the sender reads.
class ReportFailureFileTest : public ReportFailureTest {
 protected:
  void SetUp() override {
    // data_dir must be set before the base SetUp, which copies it into the load inputs.
    data_dir = std::filesystem::temp_directory_path() / ("korvane-report-failure-" + std::to_string(::getpid()));
    std::filesystem::remove_all(*data_dir);
    std::filesystem::create_directories(*data_dir);
    ReportFailureTest::SetUp();
  }
  void TearDown() override {
    ReportFailureTest::TearDown();
    std::filesystem::remove_all(*data_dir);
  }
};

TEST_F(ReportFailureFileTest, TheQueuedReportFileHoldsNoIdentifyingTextFromTheRawDetail) {
  ASSERT_TRUE(diagnostics->folder);
  DeviceListing listing;
  listing.rows.push_back(row(std::string(udid), "Kitchen iPhone"));
  // The listing teaches the state the phone's name, so that name can be redacted from the raw
  // detail.
  tracking::track_device_listing(app, listing);

  Failure raw = failure("refused");
  raw.observation.detail = "lockdown of " + std::string(udid) + " (Kitchen iPhone) read /home/someone/pairing.plist, "
                           "mailed owner.name@example.org, last fix 52.520008,13.404954";
  report_failure(app, std::move(raw));
  const auto bodies = reports(1);
  ASSERT_EQ(bodies.size(), 1u);

  // The queue is stored as the entry joins it; wait until the file holds it.
  const std::string report_id = bodies[0]["report_id"];
  std::expected<std::string, std::error_code> file;
  const auto until = std::chrono::steady_clock::now() + 10s;
  do {
    file = base::fs::read_all(queue::queue_path(*diagnostics->folder));
    if (file && file->find(report_id) != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < until);
  ASSERT_TRUE(file && file->find(report_id) != std::string::npos) << "the queue file holds the report";
  // The raw detail is reported, but only in redacted form.
  EXPECT_NE(file->find("lockdown of"), std::string::npos) << "the raw detail is reported: " << *file;
  for (const std::string_view secret : {udid, std::string_view("Kitchen iPhone"), std::string_view("/home/someone"),
                                        std::string_view("owner.name@example.org"), std::string_view("52.520008"),
                                        std::string_view("13.404954")}) {
    EXPECT_EQ(file->find(secret), std::string::npos) << secret << " in " << *file;
  }
}

DeviceRow row(std::string id, std::string name) {
  DeviceRow listed;
  listed.udid = std::move(id);
  listed.name = std::move(name);
  listed.model = "iPhone 15 Pro";
  listed.version = {{17, 4}, "17.4"};
  return listed;
}

TEST_F(ReportFailureTest, ListingsLearnNamesAndReportEachProblemOnceWhileThePhoneStays) {
  DeviceListing listing;
  // There are 17 rows, and phone-0 has an empty name. Only 16 names are kept: "" through "Phone
  // 15". The name of phone-16 is dropped.
  for (int i = 0; i < 17; ++i) listing.rows.push_back(row("phone-" + std::to_string(i), i == 0 ? "" : "Phone " + std::to_string(i)));
  listing.failures.push_back(ListingFailure{.udid = "phone-1", .kind = "device_error", .message = "Unreadable.",
                                            .detail = "Unreadable.: lockdown closed", .observe = {}});
  tracking::track_device_listing(app, listing);
  // The repeated listing carries the same failure while the phone stays, so the failure counts
  // once.
  tracking::track_device_listing(app, listing);
  EXPECT_EQ(counted("device_error"), 1u);
  const auto names = diagnostics->reporter.names();
  ASSERT_EQ(names.size(), 16u);
  EXPECT_EQ(names.front(), "") << "an empty name counts as a name";
  EXPECT_EQ(names.back(), "Phone 15");

  DeviceListing gone;
  // An empty listing drops the phone. Listing it again makes its failure count and report once
  // more.
  tracking::track_device_listing(app, gone);
  tracking::track_device_listing(app, listing);
  EXPECT_EQ(counted("device_error"), 2u) << "reported again once the phone came back";
  const auto bodies = reports(2);
  ASSERT_EQ(bodies.size(), 2u);
  std::set<bool> first_poll;
  for (const auto& body : bodies) {
    EXPECT_EQ(body["failure"]["phase"], "list");
    EXPECT_EQ(body["failure"]["trigger"], "plug_in");
    EXPECT_EQ(body["phone"]["model"], "iPhone 15 Pro");
    first_poll.insert(body["failure"]["seen_at_first_poll"].get<bool>());
  }
  EXPECT_EQ(first_poll, (std::set<bool>{false, true})) << "plugged in before the first listing, then again later";
}

TEST_F(ReportFailureTest, AListingFailureIsReportedOnceUntilAListingSucceeds) {
  const core::device::DeviceError unavailable{core::device::MuxdUnavailable{phonewire::PhonewireError{
      phonewire::PhonewireError::Kind::Timeout}}};
  // The repeated listing failure counts once.
  tracking::track_listing_failure(app, unavailable, std::nullopt);
  tracking::track_listing_failure(app, unavailable, std::nullopt);
  EXPECT_EQ(counted("muxd_unavailable"), 1u);
  // A successful listing, even an empty one, clears that state, so the next failure counts again.
  tracking::track_device_listing(app, DeviceListing{});
  tracking::track_listing_failure(app, unavailable, std::nullopt);
  EXPECT_EQ(counted("muxd_unavailable"), 2u);
  const AppError missing{"apple_devices_missing", "usbmuxd isn't installed.", "Install it.", false};
  // When an AppError is given, it is counted under its own kind instead.
  tracking::track_listing_failure(app, unavailable, missing);
  EXPECT_EQ(counted("apple_devices_missing"), 1u);
  const auto bodies = reports(2);
  ASSERT_EQ(bodies.size(), 2u) << "the gate keeps the repeat of one failure within half an hour";
  // Builds finish in no fixed order, so the report is picked by kind.
  const auto& missing_report = bodies[0]["failure"]["kind"] == "apple_devices_missing" ? bodies[0] : bodies[1];
  EXPECT_EQ(missing_report["failure"]["phase"], "service");
  EXPECT_EQ(missing_report["failure"]["step"], "service");
  EXPECT_EQ(missing_report["failure"]["trigger"], "none");
  EXPECT_EQ(missing_report["failure"]["message"], "usbmuxd isn't installed.");
}

}  // namespace
}  // namespace korvane::app::diagnostics::failures
