/*
 * Tests two application commands against a rig of simulated phones: the developer-mode reveal
 * command, and the device lister that asks untrusted phones for trust in the background.
 * ReportingNeighbours stands in for the application's neighbours. It records the step of each
 * device failure a command reports, and it hands out one shared TrustReports that collects trust
 * failure codes. AppAroundRig builds the application over those neighbours and points the
 * multiplexer socket variable at the rig for as long as it lives, then removes it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/application.hpp"
#include "app/commands/developer_mode_command.hpp"
#include "app/devices/device_lister.hpp"
#include "app/devices/multiplexer.hpp"
#include "app/host/standard_neighbours.hpp"
#include "core/device/listing.hpp"
#include "core/device/pairing.hpp"
#include "phones_rig.hpp"

namespace korvane::testing {
namespace {

// The failures trust requests report.
class TrustReports final : public app::DeviceReports {
 public:
  void report_trust_failure(const app::TrustFailure& failure) override { codes.emplace_back(failure.error.code()); }
  std::vector<std::string> codes;
};

// The steps of the device failures commands report.
class ReportingNeighbours final : public app::StandardNeighbours {
 public:
  void report_device_failure(app::Application&, const app::DeviceFailureReport& report) override {
    // A report without a step is recorded as "none", so the vector still holds one entry per
    // reported failure.
    steps.emplace_back(report.step ? core::observe::step_name(*report.step) : "none");
  }
  // Returns the same shared object on every call, so codes recorded by the application's trust
  // requests can be read through `reports`.
  std::shared_ptr<app::DeviceReports> device_reports(app::Application&) override { return reports; }
  std::shared_ptr<TrustReports> reports = std::make_shared<TrustReports>();
  std::vector<std::string> steps;
};

// The application's parts around a rig of phones, with the multiplexer address in the
// environment as the commands read it.
struct AppAroundRig {
  explicit AppAroundRig(PhonesRig& rig) {
    // The final 1 replaces any value already set, so each fixture points the commands at its own
    // rig.
    setenv("USBMUXD_SOCKET_ADDRESS", phonewire::usbmuxd::describe(rig.address).c_str(), 1);
  }
  ~AppAroundRig() { unsetenv("USBMUXD_SOCKET_ADDRESS"); }

  base::Runtime runtime{1, 1};
  ReportingNeighbours neighbours;
  // Declared after `runtime` and `neighbours` so both are constructed before the application that
  // refers to them and destroyed after it.
  app::AppHandle app = std::make_shared<app::Application>(runtime, neighbours, nullptr);
};

TEST(DeveloperModeReveal, AsksThePhoneOrRejectsWithTheStepThatFailed) {
  auto refusing = phone("NOAMFI");
  refusing.faults.amfi_error = "MalformedCommand";
  PhonesRig rig({phone("REVEAL"), refusing});
  AppAroundRig around(rig);

  // `run` yields no value if the command did not end within the cap; otherwise an expected holding
  // the command's text or its error.
  const auto revealed = rig.run(app::commands::developer_mode_reveal(around.app, "00008120-REVEAL"));
  ASSERT_TRUE(revealed && revealed->has_value());
  EXPECT_EQ(**revealed, "null");
  EXPECT_EQ(rig.simulator->developer_mode_reveals("00008120-REVEAL"), 1u);

  // No phone with this udid is in the rig, so the command fails with device_gone.
  const auto absent = rig.run(app::commands::developer_mode_reveal(around.app, "00008120-ABSENT"));
  ASSERT_TRUE(absent && !absent->has_value());
  EXPECT_EQ(absent->error().kind, "device_gone");
  const auto refused = rig.run(app::commands::developer_mode_reveal(around.app, "00008120-NOAMFI"));
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error().kind, "device_error");
  // Only the two failures are reported, in order: the absent phone failed at the provider step,
  // and the phone whose AMFI answered with an error failed at the developer_mode step.
  EXPECT_EQ(around.neighbours.steps, (std::vector<std::string>{"provider", "developer_mode"}));
}

TEST(DeviceListWithTrust, AnUntrustedPhoneIsAskedAndListedAsTrustedOnceItAccepts) {
  auto untrusted = phone("NEWPHONE");
  untrusted.paired = false;
  // One pending round: the first Pair request is answered as still waiting, and only the repeat is
  // accepted.
  untrusted.pairing.pending_rounds = 1;
  PhonesRig rig({phone("KNOWN"), untrusted});
  AppAroundRig around(rig);
  auto clock = base::system_clock();
  auto reports = around.neighbours.reports;
  // TrustRequests calls this for each phone it asks, waiting 50ms between pending rounds.
  const app::devices::PairFunction pair = [&](std::string udid, core::observe::Observe observe) {
    return core::device::pair_device(std::move(udid), rig.address,
                                     core::device::PairOptions{.clock = clock, .pending_pause = 50ms}, observe);
  };
  app::devices::DeviceLister lister(app::devices::DeviceLister::Parts{
      .list = [clock](phonewire::usbmuxd::UsbmuxdAddress address) {
        return core::device::list_devices(std::move(address), core::device::ListOptions{.clock = clock});
      },
      .address = app::multiplexer_address,
      .service = std::make_shared<platform::DeviceService>(),
      .trust = std::make_shared<app::devices::TrustRequests>(rig.io.get_executor(), clock, pair, reports),
      .reports = reports,
      .clock = clock,
  });

  // The first listing starts the trust request on the rig's executor, and the new phone's row
  // shows trust_pending while its dialog waits.
  const auto first = rig.run(lister.list_devices_with_service());
  ASSERT_TRUE(first);
  const std::string json = core::device::device_list_to_json(*first);
  EXPECT_NE(json.find(R"("udid":"00008120-NEWPHONE","name":"Simulated iPhone","model":"iPhone 14 Pro","ios":"17.4",)"
                      R"("transport":"usb","supported":true,"unavailable":{"kind":"trust_pending",)"
                      R"("hint":"Unlock the iPhone, tap Trust, then enter its passcode."}})"),
            std::string::npos)
      << json;

  // Lets the spawned trust task run until the simulator holds a saved pair record for the new
  // phone.
  ASSERT_TRUE(rig.run_until([&] { return rig.simulator->saved_pair_records().contains("00008120-NEWPHONE"); }));
  const auto second = rig.run(lister.list_devices_with_service());
  ASSERT_TRUE(second);
  ASSERT_EQ(second->devices.size(), 2u);
  // Index 1 is NEWPHONE, following the order the rig was given; after pairing it has no
  // unavailable reason.
  EXPECT_EQ(second->devices[1].unavailable, std::nullopt);
  // Two requests: the pending one and the accepted repeat.
  EXPECT_EQ(rig.simulator->pair_requests("00008120-NEWPHONE"), 2u);
  EXPECT_TRUE(reports->codes.empty());
}

}  // namespace
}  // namespace korvane::testing
