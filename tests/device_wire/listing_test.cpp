/*
 * Tests core::device::list_devices against simulated phones. One run uses a phone of every kind
 * the listing tells apart and checks each row, the failure entries, and how many pair records were
 * read. Two more runs use an empty multiplexer and an address where none listens. `detailed`
 * builds the row expected when a default phone's values were read. `unreadable` builds the row
 * core produces when reading failed.
 */
#include <gtest/gtest.h>

#include "core/device/listing.hpp"
#include "phones_rig.hpp"

namespace korvane::testing {
namespace {

using core::device::DeviceRow;
using core::device::DeviceUnavailable;
using core::device::IosVersion;
using core::device::Transport;
using Listed = std::expected<core::device::DeviceListing, core::device::DeviceError>;

// One phone of each kind a listing tells apart, in the multiplexer's order.
std::vector<phonesim::PhoneConfig> phones_of_every_kind() {
  auto paired = phone("PAIRED");
  auto untrusted = phone("UNTRUSTED");
  untrusted.paired = false;
  // A second phone("PAIRED") keeps the same udid but gets a new device id, so it appears as the
  // network entry of the cabled phone.
  auto over_wifi = phone("PAIRED");  // the cabled phone's own network entry
  over_wifi.connection_type = "Network";
  over_wifi.network_address = "192.168.1.20";
  auto old_ios = phone("OLDIOS");
  old_ios.values.insert("DeviceName", "Old");
  old_ios.values.insert("ProductType", "iPhone14,5");
  old_ios.values.insert("ProductVersion", "17.3.9");
  auto garbled = phone("GARBLED");
  garbled.values.insert("ProductVersion", "17.x");
  auto locked = phone("LOCKED");
  locked.faults.lockdown_errors["GetValue"] = "PasswordProtected";
  auto dialog = phone("DIALOG");
  dialog.faults.lockdown_errors["GetValue"] = "PairingDialogResponsePending";
  auto bad_record = phone("BADRECORD");
  bad_record.pairing.unreadable_record = true;
  auto silent = phone("SILENT");
  // This phone never answers GetValue, so only the 300ms phone_read_limit below ends its read.
  silent.faults.silent_on = {"GetValue"};
  return {paired, untrusted, over_wifi, old_ios, garbled, locked, dialog, bad_record, silent};
}

// The name, model and iOS 17.4 are the values a default phone reports.
DeviceRow detailed(std::string udid, Transport transport, std::optional<DeviceUnavailable> unavailable) {
  return DeviceRow{.udid = "00008120-" + udid,
                   .name = "Simulated iPhone",
                   .model = "iPhone 14 Pro",
                   .version = IosVersion{{17, 4}, "17.4"},
                   .transport = transport,
                   .supported = true,
                   .unavailable = unavailable};
}

DeviceRow unreadable(std::string udid, DeviceUnavailable kind) {
  return core::device::unreadable_row("00008120-" + udid, Transport::usb, kind);
}

TEST(DeviceListing, TellsEveryKindOfPhoneApartAndOutlastsASilentOne) {
  PhonesRig rig(phones_of_every_kind());
  const auto started = std::chrono::steady_clock::now();
  const auto listed = rig.run(core::device::list_devices(
      rig.address, core::device::ListOptions{.clock = base::system_clock(), .phone_read_limit = 300ms}));
  ASSERT_TRUE(listed);
  // The silent phone costs the read limit, not the run's 20s cap, so the whole listing finishes
  // well under 5s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(listed->has_value()) << core::device::describe_device_error(listed->error());
  const auto& listing = **listed;

  // 17.3.9 is below 17.4, so the phone is read in full but marked unsupported; ProductType
  // iPhone14,5 is listed as the model "iPhone 13".
  DeviceRow old_ios = detailed("OLDIOS", Transport::usb, DeviceUnavailable::unsupported_ios);
  old_ios.name = "Old";
  old_ios.model = "iPhone 13";
  old_ios.version = IosVersion{{17, 3, 9}, "17.3.9"};
  old_ios.supported = false;
  // Rows come back in the order the multiplexer listed the phones.
  const std::vector<DeviceRow> expected = {
      detailed("PAIRED", Transport::usb, std::nullopt),
      detailed("UNTRUSTED", Transport::usb, DeviceUnavailable::not_trusted),
      detailed("PAIRED", Transport::network, DeviceUnavailable::network_only),
      old_ios,
      unreadable("GARBLED", DeviceUnavailable::unsupported_ios),
      unreadable("LOCKED", DeviceUnavailable::locked),
      unreadable("DIALOG", DeviceUnavailable::trust_pending),
      unreadable("BADRECORD", DeviceUnavailable::unreadable),
      unreadable("SILENT", DeviceUnavailable::unreadable),
  };
  ASSERT_EQ(listing.rows.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].udid);
    EXPECT_EQ(listing.rows[i], expected[i]);
  }

  // Only the phones whose reading failed are failures; an untrusted phone is not one.
  std::vector<std::pair<std::string, std::string_view>> failures;
  // Only the five phones whose reading failed appear here, in row order, each with its own failure
  // kind.
  for (const auto& failure : listing.failures) failures.emplace_back(failure.udid, failure.kind);
  const std::vector<std::pair<std::string, std::string_view>> expected_failures = {
      {"00008120-GARBLED", "unsupported_ios"}, {"00008120-LOCKED", "device_locked"},
      {"00008120-DIALOG", "devmode_pending"},  {"00008120-BADRECORD", "device_error"},
      {"00008120-SILENT", "device_error"}};
  EXPECT_EQ(failures, expected_failures);
  // failures[0] is GARBLED; its error was observed at the lockdown step.
  EXPECT_EQ(listing.failures[0].message, "iOS 17.x is below the iOS 17.4 this app needs.");
  EXPECT_EQ(listing.failures[0].observe.step, static_cast<std::uint8_t>(core::observe::ObserveStep::lockdown));
  // failures[4] is SILENT, whose read ended on the time limit.
  EXPECT_NE(listing.failures[4].detail.find("timed out"), std::string::npos) << listing.failures[4].detail;

  // Network entries and unsupported phones are never looked up; the paired and untrusted phones
  // and the one with the broken record are.
  EXPECT_EQ(rig.simulator->mux_request_count("ReadPairRecord"), 3u);
}

TEST(DeviceListing, EmptyAndUnreachableMultiplexers) {
  PhonesRig rig({});
  const auto empty = rig.run(core::device::list_devices(rig.address, core::device::ListOptions{.clock = base::system_clock()}));
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_TRUE((*empty)->rows.empty());
  EXPECT_TRUE((*empty)->failures.empty());

  // Nothing listens at this path, so the whole listing fails with muxd_unavailable rather than
  // returning an empty list.
  const phonewire::usbmuxd::UsbmuxdAddress nowhere = phonewire::usbmuxd::UnixAddress{"/nonexistent/korvane-muxd"};
  const auto down = rig.run(core::device::list_devices(nowhere, core::device::ListOptions{.clock = base::system_clock()}));
  ASSERT_TRUE(down && !down->has_value());
  EXPECT_EQ(down->error().code(), "muxd_unavailable");
}

}  // namespace
}  // namespace korvane::testing
