/*
 * Drives DeviceLister against a scripted multiplexer, a simulated file system and a virtual clock,
 * and checks what its listings, retries, service checks and trust hints come out as. The fixture's
 * list lambda counts its calls. It returns `listing` once `answers_from` is reached; until then it
 * fails with a socket error chosen from `address` and from whether the socket path is in
 * `present`. DeviceService probes paths through `present` and counts each look in `probes`, while
 * TrustRequests always has its pairing declined with NotPaired. `list()` spawns
 * list_devices_with_service on `io` and moves the clock in 250 ms steps until it completes, so
 * every wait inside the lister is measured in virtual time.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "app/devices/device_lister.hpp"
#include "fakes.hpp"
#include "support/async_test.hpp"

namespace korvane::app::devices {
namespace {

using namespace std::chrono_literals;
using core::device::DeviceError;
using core::device::DeviceListing;
using core::device::DeviceUnavailable;
using Listed = std::expected<DeviceListing, DeviceError>;

// Reads a page fixture from the source tree in binary mode, so JSON compared against it must match
// byte for byte, line endings included.
std::string page_fixture(std::string_view name) {
  std::ifstream file(std::string(KORVANE_SOURCE_DIR) + "/tests/fixtures/page/" + std::string(name) + ".json",
                     std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Counts the successful listings and the listing failures reported to diagnostics; tests read and
// reset both counters directly.
class CountingReports final : public DeviceReports {
 public:
  void track_device_listing(const DeviceListing&) override { ++listings; }
  void track_listing_failure(const DeviceError&, const std::optional<AppError>&) override { ++errors; }
  int listings = 0;
  int errors = 0;
};

class DeviceListerTest : public ::testing::Test {
 protected:
  // The multiplexer answers from this listing call on (1-based); never when 0.
  int answers_from = 1;
  // Incremented on every call to the fake, including each retry made inside one
  // list_devices_with_service.
  int list_calls = 0;
  DeviceListing listing;
  // What exists on the simulated file system, and how often it was looked at.
  std::set<std::filesystem::path> present;
  int probes = 0;
  // Read by the fake on each call, so a test can switch between the default Unix socket and a TCP
  // address between listings.
  phonewire::usbmuxd::UsbmuxdAddress address = phonewire::usbmuxd::default_usbmuxd_address();

  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  std::shared_ptr<CountingReports> reports = std::make_shared<CountingReports>();
  asio::io_context io;
  // The probe lambda stands in for the file-system check and records every look, which lets tests
  // assert that an answering multiplexer never causes one.
  std::shared_ptr<platform::DeviceService> service = std::make_shared<platform::DeviceService>(
      [this](const std::filesystem::path& path) {
        ++probes;
        return present.contains(path);
      },
      clock);
  std::shared_ptr<DeviceLister> lister = std::make_shared<DeviceLister>(DeviceLister::Parts{
      .list = [this](phonewire::usbmuxd::UsbmuxdAddress) -> asio::awaitable<Listed> {
        ++list_calls;
        if (answers_from != 0 && list_calls >= answers_from) co_return listing;
        // Connecting to a socket file that is not there fails otherwise than to one that refuses.
        const bool absent = std::holds_alternative<phonewire::usbmuxd::UnixAddress>(address) &&
                            !present.contains(std::filesystem::path(platform::usbmuxd_socket_path));
        // ENOENT is returned only for a Unix address whose socket path is not in `present`; a TCP
        // address, or a socket file that exists, gives ECONNREFUSED instead.
        co_return std::unexpected(DeviceError{core::device::MuxdUnavailable{phonewire::PhonewireError::socket(
            make_error_code(absent ? std::errc::no_such_file_or_directory : std::errc::connection_refused))}});
      },
      .address = [this] { return address; },
      .service = service,
      .trust = std::make_shared<TrustRequests>(
          io.get_executor(), clock,
          [](std::string, core::observe::Observe) -> asio::awaitable<std::expected<void, DeviceError>> {
            // Every trust request is declined here, so no listing depends on pairing succeeding.
            co_return std::unexpected(DeviceError{core::device::NotPaired{}});
          },
          reports),
      .reports = reports,
      .clock = clock,
  });

  // Lists, letting the virtual clock run in steps of 250 ms while the listing waits; returns the
  // list and how much virtual time it took.
  std::pair<core::device::DeviceList, base::Duration> list() {
    std::optional<core::device::DeviceList> result;
    // The handler rethrows an exception from the coroutine so it fails the test, instead of
    // leaving `result` empty and the loop below stepping the clock for ever.
    asio::co_spawn(io, lister->list_devices_with_service(), [&](std::exception_ptr error, core::device::DeviceList list) {
      if (error) std::rethrow_exception(error);
      result = std::move(list);
    });
    const auto started = clock->mono_now();
    // This first run lets a listing that needs no wait finish before the clock moves, so it
    // reports a duration of zero.
    korvane::testing::run_until_idle(io);
    // Each 250 ms step fires any timer the lister armed; a lister that never completes keeps this
    // loop going.
    while (!result) {
      clock->advance(250ms);
      korvane::testing::run_until_idle(io);
    }
    return {std::move(*result), clock->mono_now() - started};
  }

  // "none" stands for a list without an error, so it can be compared with the expected kind
  // strings.
  std::string_view error_kind(const core::device::DeviceList& list) { return list.error ? list.error->kind : "none"; }
};

// The not_trusted row comes back as trust_pending because the trust part marks a newly seen
// untrusted phone pending, and `probes` stays 0 because a listing that succeeds needs no service
// check.
TEST_F(DeviceListerTest, AnAnsweringMultiplexerIsListedOnceWithoutLookingForTheService) {
  listing.rows = {core::device::unreadable_row("A", core::device::Transport::usb, DeviceUnavailable::not_trusted)};
  const auto [list, took] = this->list();
  EXPECT_EQ(error_kind(list), "none");
  ASSERT_EQ(list.devices.size(), 1u);
  EXPECT_EQ(list.devices[0].unavailable, DeviceUnavailable::trust_pending);
  EXPECT_EQ(list_calls, 1);
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(reports->listings, 1);
}

// With the program and the socket present and the multiplexer refusing, the lister retries every
// 250 ms: 1 call plus 20 retries spans 20 × 250 ms = 5 s, which gives 21 calls.
TEST_F(DeviceListerTest, ARefusingSocketIsWaitedForAtMostEveryThirtySeconds) {
  present = {platform::usbmuxd_program_paths().front(), std::filesystem::path(platform::usbmuxd_socket_path)};
  answers_from = 0;
  const auto [first, took] = list();
  EXPECT_EQ(error_kind(first), "muxd_unavailable");
  EXPECT_EQ(took, 5s);
  EXPECT_EQ(list_calls, 21);

  // Ten seconds later, 15 s after the first listing began, there is no new wait: a single call and
  // an immediate error.
  clock->advance(10s);
  const auto [second, at_once] = list();
  EXPECT_EQ(error_kind(second), "muxd_unavailable");
  EXPECT_EQ(at_once, base::Duration{});
  EXPECT_EQ(list_calls, 22);

  // Another 15 s puts the clock 30 s after the first wait began, so the 5 s wait and its 21 calls
  // come again (22 + 21 = 43).
  clock->advance(15s);
  EXPECT_EQ(list().second, 5s);
  EXPECT_EQ(list_calls, 43);

  // forget_check drops the remembered check, so the next listing waits again at once; each of the
  // four listings reported exactly one error.
  service->forget_check();
  EXPECT_EQ(list().second, 5s);
  EXPECT_EQ(reports->errors, 4);
}

// usbmuxd is started by the system when a phone is attached and exits, removing its socket, when
// the last one is removed. Each listing is judged by its own connect error, however recently the
// service was last looked at.
TEST_F(DeviceListerTest, WhatAnUnansweredListingMeansDependsOnItsOwnConnectError) {
  const auto program = platform::usbmuxd_program_paths().front();
  const auto socket = std::filesystem::path(platform::usbmuxd_socket_path);
  const auto system_socket = phonewire::usbmuxd::default_usbmuxd_address();
  const auto tcp = phonewire::usbmuxd::TcpAddress{asio::ip::make_address("127.0.0.1"), 27015};
  struct Case {
    const char* name;
    base::Duration after;
    std::set<std::filesystem::path> present;
    phonewire::usbmuxd::UsbmuxdAddress address;
    std::string_view kind;
    int error_reports;
    int listings;
  };
  // A refusing socket makes muxd_unavailable. With the program installed and no socket (ENOENT),
  // the result is an empty list with no error, counted as a listing. With nothing installed, the
  // same ENOENT becomes apple_devices_missing. The TCP row is refused rather than absent, so it is
  // muxd_unavailable even though no socket file exists.
  const Case cases[] = {
      {"socket there but refusing", {}, {program, socket}, system_socket, "muxd_unavailable", 1, 0},
      {"phone unplugged right after", 1s, {program}, system_socket, "none", 0, 1},
      {"nothing installed", 1s, {}, system_socket, "apple_devices_missing", 1, 0},
      {"installed, no phone attached", 30s, {program}, system_socket, "none", 0, 1},
      {"a crashed multiplexer left its socket", 1s, {program, socket}, system_socket, "muxd_unavailable", 1, 0},
      {"a multiplexer named by address", 1s, {program}, tcp, "muxd_unavailable", 1, 0},
  };
  // The multiplexer never answers in any case; only the connect error and the simulated files
  // differ between rows.
  answers_from = 0;
  for (const auto& c : cases) {
    clock->advance(c.after);
    present = c.present;
    address = c.address;
    // The report counters are reset so each row's expected counts cover its own listing only.
    reports->listings = 0;
    reports->errors = 0;
    const auto [list, took] = this->list();
    EXPECT_EQ(error_kind(list), c.kind) << c.name;
    EXPECT_TRUE(list.devices.empty()) << c.name;
    EXPECT_EQ(reports->errors, c.error_reports) << c.name;
    EXPECT_EQ(reports->listings, c.listings) << c.name;
    // Only the list for the uninstalled service is compared as a whole, against its page fixture.
    if (c.kind == "apple_devices_missing") {
      EXPECT_EQ(core::device::device_list_to_json(list), page_fixture("device_list_service_missing"));
    }
  }
}

// The multiplexer answers from the fourth call, so calls fall at 0, 250, 500 and 750 ms and the
// listing ends at 750 ms without an error.
TEST_F(DeviceListerTest, ASocketThatAppearsIsListedAgainUntilTheMultiplexerAnswers) {
  present.insert(std::filesystem::path(platform::usbmuxd_socket_path));
  answers_from = 4;
  const auto [list, took] = this->list();
  EXPECT_EQ(error_kind(list), "none");
  EXPECT_EQ(list_calls, 4);
  EXPECT_EQ(took, 750ms);
  EXPECT_EQ(service->facts().started, "socket");
}

// The same 5 s budget applies as for a refusing socket (21 calls), and the unanswered socket is
// logged once for the whole listing rather than once per retry.
TEST_F(DeviceListerTest, ASocketThatNeverAnswersGivesUpAfterTwentyListings) {
  present.insert(std::filesystem::path(platform::usbmuxd_socket_path));
  answers_from = 0;
  testing::LogCapture logs;
  const auto [list, took] = this->list();
  EXPECT_EQ(error_kind(list), "muxd_unavailable");
  EXPECT_EQ(list_calls, 21);
  EXPECT_EQ(took, 5s);
  EXPECT_EQ(logs.lines_containing("usbmuxd's socket is there, but the multiplexer did not answer").size(), 1u);
}

// The not_trusted row is written out as trust_pending, with the hint that belongs to that kind,
// and the list's error is null.
TEST_F(DeviceListerTest, UntrustedRowsCarryTheHintOfTheirFinalKind) {
  core::device::DeviceRow row{.udid = "00008120-A",
                              .name = "Ann's iPhone",
                              .model = "iPhone 16e",
                              .version = *core::device::parse_ios_version("18.1"),
                              .transport = core::device::Transport::usb,
                              .supported = true,
                              .unavailable = DeviceUnavailable::not_trusted};
  listing.rows = {row};
  EXPECT_EQ(core::device::device_list_to_json(list().first),
            R"({"devices":[{"udid":"00008120-A","name":"Ann's iPhone","model":"iPhone 16e","ios":"18.1",)"
            R"("transport":"usb","supported":true,"unavailable":{"kind":"trust_pending","hint":"Unlock the iPhone, )"
            R"(tap Trust, then enter its passcode."}}],"error":null})");
}

}  // namespace
}  // namespace korvane::app::devices
