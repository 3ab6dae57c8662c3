// The JSON the page receives, byte for byte, against the fixtures the page's own tests read.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "app/dispatch/command_result.hpp"
#include "app/error.hpp"
#include "app/sessions/session_lifecycle.hpp"
#include "app/state/session_config.hpp"
#include "app/updates/update_status.hpp"
#include "core/device/device_list.hpp"
#include "core/session/state.hpp"

namespace korvane::app {
namespace {

namespace link = core::session::link;
namespace live = core::session::live;
using core::device::DeviceError;
using core::session::SessionEnvelope;
using core::session::SessionState;

// Fixed device identifiers that the fixtures contain verbatim, so changing either one means the
// fixtures that embed it no longer match byte for byte.
constexpr const char* udid = "00008101-000A4D2E1E88001E";
constexpr const char* other_udid = "00008110-001C2D3E4F50002E";

// The file is read in binary mode so line endings reach the comparison untranslated. A missing
// file leaves the stream empty and yields an empty string, so the failure shows up as a mismatch
// naming the case rather than as an exception.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/tests/fixtures/page/" + name + ".json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Wraps a state as an attached envelope for the fixed udid. Epoch 3 is the default that most
// fixtures expect, and the connecting case passes 1.
std::string envelope(SessionState state, std::uint64_t epoch = 3) {
  return core::session::session_envelope_to_json(SessionEnvelope{true, udid, epoch, std::move(state)});
}

// Live defaults to Idle and there is no suspended route, so most cases only have to name their
// link state.
SessionState with(core::session::LinkState link, core::session::LiveState live = live::Idle{},
                  std::optional<core::session::RouteStatus> suspended = std::nullopt) {
  return SessionState{std::move(link), std::move(live), std::move(suspended)};
}

// Route status serialised in the ready-route case; every number here must render exactly as that
// fixture's text has it.
core::session::RouteStatus driving_route() {
  core::session::RouteStatus route;
  route.fix = {{38.8114, -89.9532}, 11.2, 298.0, 0.25, 1050.0};
  route.elapsed_secs = 93.75;
  route.mode = core::route::TravelMode::driving;
  route.completion = core::route::EndBehaviour::stay_at_end;
  route.length_m = 4200.0;
  route.remaining_secs = 281.25;
  return route;
}

// Remaining time is infinite here, and JSON has no literal for that, so this case pins down how
// the writer renders a non-finite number. It also covers a finished route with loop completion.
core::session::RouteStatus finished_walk() {
  core::session::RouteStatus route;
  route.fix = {{51.5007, -0.1246}, 0.0, 90.5, 1.0, 320.5};
  route.elapsed_secs = 240.0;
  route.mode = core::route::TravelMode::walking;
  route.completion = core::route::EndBehaviour::loop;
  route.length_m = 320.5;
  route.remaining_secs = std::numeric_limits<double>::infinity();
  route.finished = true;
  return route;
}

// One envelope per link state, plus a detached envelope and a close answer.
TEST(PageFixtures, SessionEnvelopesInEveryLinkState) {
  // The same reason serves the retrying and the fault cases, so both fixtures carry an identical
  // reason object.
  const auto gone = core::device::error_reason(DeviceError{core::device::DeviceGone{udid}});
  const auto developer_mode_off = core::device::error_reason(DeviceError{core::device::DeveloperModeDisabled{}});
  // Each pair is a fixture name and the JSON produced now. A detached envelope has attached set to
  // false and no state, and the close answer lists two such envelopes through envelopes_to_json.
  const std::pair<const char*, std::string> cases[] = {
      {"session-envelope-connecting", envelope(with(link::Connecting{core::session::ConnectStage::disk_image}), 1)},
      {"session-envelope-ready-route", envelope(with(link::Ready{}, live::Route{driving_route()}))},
      {"session-envelope-quick-suspended",
       envelope(with(link::Ready{}, live::Quick{{48.8584, 2.2945}}, finished_walk()))},
      {"session-envelope-retrying", envelope(with(link::Retrying{2, 3, gone}))},
      {"session-envelope-fault", envelope(with(link::Fault{gone}))},
      {"session-envelope-blocked", envelope(with(link::Blocked{developer_mode_off}))},
      {"session-envelope-closed", envelope(with(link::Closed{}))},
      {"session-envelope-detached",
       core::session::session_envelope_to_json(SessionEnvelope{false, udid, 3, std::nullopt})},
      {"session-close-answer", envelopes_to_json({SessionEnvelope{false, udid, 3, std::nullopt},
                                                   SessionEnvelope{false, other_udid, 4, std::nullopt}})},
  };
  // Streaming the name labels a failing comparison with its fixture.
  for (const auto& [name, written] : cases) EXPECT_EQ(written, fixture(name)) << name;
}

TEST(PageFixtures, DeviceListsSettingsAndErrors) {
  using core::device::DeviceRow;
  using core::device::DeviceUnavailable;
  using core::device::Transport;
  // Cabled row with no unavailability; the locked row differs in id, name, model and version, and
  // is marked locked.
  const DeviceRow cabled{udid, "Ada's iPhone", "iPhone 15 Pro", {{18, 1}, "18.1"}, Transport::usb, true, std::nullopt};
  const DeviceRow locked{other_udid, "iPhone", "iPhone 13", {{17, 5}, "17.5"}, Transport::usb, true,
                         DeviceUnavailable::locked};
  // The wireless row is a copy of the cabled row with only transport and unavailability changed,
  // so the list carries the same udid twice.
  DeviceRow wireless = cabled;
  wireless.transport = Transport::network;
  wireless.unavailable = DeviceUnavailable::network_only;
  // The second member is the list's error, absent here; the next call gives no rows and only an
  // error.
  EXPECT_EQ(core::device::device_list_to_json({{cabled, locked, wireless}, std::nullopt}), fixture("device-list"));
  // A non-transient reason with its own kind, message and hint.
  const core::device::ErrorReason missing{"apple_devices_missing", "The device service is not installed.",
                                          "Install usbmuxd from your distribution's packages.", false};
  EXPECT_EQ(core::device::device_list_to_json({{}, missing}), fixture("device-list-error"));

  // Default configuration, through the DTO, to text.
  EXPECT_EQ(json_text(config_dto_to_json(config_to_dto(SessionConfig{}))), fixture("config-dto"));
  // The AppError is copied field by field from the reason for a closed session, so this fixture
  // also tracks what error_reason returns for SessionClosed.
  const auto closed = core::device::error_reason(DeviceError{core::device::SessionClosed{}});
  EXPECT_EQ(json_text(error_to_value(AppError{closed.kind, closed.message, closed.hint, closed.transient})),
            fixture("error-session-closed"));
}

TEST(PageFixtures, UpdateRecords) {
  using updates::UpdatePhase;
  using updates::UpdateStatus;
  using updates::UpdateTrigger;
  // Downloading status with notes and both counts set and no error; the ready status below has its
  // two counts equal and no notes.
  UpdateStatus downloading{UpdatePhase::downloading, UpdateTrigger::manual, "0.4.0", "Faster routes.", 1'048'576,
                           41'234'567, 1'700'000'000, std::nullopt};
  UpdateStatus ready{UpdatePhase::ready, UpdateTrigger::background, "0.4.0", std::nullopt, 41'234'567, 41'234'567,
                     1'700'000'090, std::nullopt};
  // Failure without a version or a second count, carrying a transient AppError whose message
  // includes the HTTP status.
  UpdateStatus failed{UpdatePhase::failed, UpdateTrigger::background, std::nullopt, std::nullopt, 0, std::nullopt,
                      1'700'000'000,
                      AppError{"update_check_failed", "Couldn't check for updates: HTTP status 503",
                               "This retries on its own. Check again once the machine is online.", true}};
  // The idle fixture is the default-constructed status.
  const std::pair<const char*, UpdateStatus> cases[] = {
      {"update-status-idle", UpdateStatus{}},
      {"update-status-downloading", downloading},
      {"update-status-ready", ready},
      {"update-status-failed", failed},
  };
  // The name labels any mismatch.
  for (const auto& [name, status] : cases) EXPECT_EQ(updates::write_update_status_json(status), fixture(name)) << name;
}

}  // namespace
}  // namespace korvane::app
