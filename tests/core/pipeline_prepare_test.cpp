/*
 * Tests prepare_device, the pipeline that gets a scripted phone ready. In order it reads the
 * Developer Mode status, opens a tunnel and checks whether it lists the developer-services hub,
 * and mounts the disk image when the hub is missing. It then opens a second tunnel, connects to
 * instruments over TCP and connects the heartbeat. PipelineHarness builds the PrepareInput from a
 * shared PhoneScript, a virtual clock, wait limits and an ObserveRecord. It runs the coroutine
 * until idle and moves the clock in 100 ms steps, so timeouts and retries can be checked to the
 * millisecond.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/pipeline/prepare.hpp"
#include "session_fakes.hpp"
#include "support/async_test.hpp"
#include "support/ddi_fixture.hpp"

namespace korvane::core::testing {
namespace {

using namespace std::chrono_literals;
using korvane::testing::run_until_idle;
using Entry = DeveloperModeAnswer::Entry;

// A disk-image stage that mounts successfully and says so.
struct MountingStage final : DiskImageStage {
  std::shared_ptr<PhoneScript> script;
  int runs = 0;
  asio::awaitable<DeviceResult<void>> run(PhoneLink&, std::span<const std::filesystem::path>,
                                          std::shared_ptr<DdiSource>, observe::Observe observe) override {
    ++runs;
    // Snapshots how many tunnels are open when the stage runs, to check that the probe tunnel was
    // closed before mounting.
    script->tunnels_alive_at_disk_stage = script->tunnels_alive;
    observe.step(observe::ObserveStep::image_lookup);
    observe.step(observe::ObserveStep::image_load);
    observe.step(observe::ObserveStep::image_mount);
    observe.disk_image(observe::DiskImageFact::mounted);
    // Records the three image steps and the mounted fact but touches no folders, so tests can
    // reach the second tunnel without a real image.
    co_return DeviceResult<void>{};
  }
};

// Runs prepare_device against a scripted phone.
struct PipelineHarness {
  asio::io_context io;
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  std::shared_ptr<PhoneScript> script = std::make_shared<PhoneScript>();
  // The pipeline publishes its progress through this writer; reading it back shows the stage that
  // was current when the fake was called.
  session::StateCell cell = session::new_state_cell();
  session::StateWriter writer{cell};
  std::shared_ptr<DiskImageStage> disk_image_stage = mounting_disk_image_stage();
  std::vector<std::filesystem::path> ddi_folders;
  PhoneWaitLimits limits;
  observe::ObserveRecord record;
  std::optional<DeviceResult<PreparedDevice>> result;

  PipelineHarness() {
    script->clock = clock;
    // Lets the fake read the stage name currently published. std::get throws
    // std::bad_variant_access if the link is not in its Connecting state at that moment.
    script->published_stage = [this] {
      const auto link = writer.current().link;
      return std::string(session::stage_name(std::get<session::link::Connecting>(link).stage));
    };
  }

  void start() {
    PrepareInput input{
        .phone = std::make_shared<FakePhone>(script),
        .ddi_folders = ddi_folders,
        .ddi_source = nullptr,
        .disk_image_stage = disk_image_stage,
        .state = &writer,
        .clock = clock,
        .limits = limits,
        .executor = io.get_executor(),
        .observe = observe::Observe{record},
    };
    asio::co_spawn(
        io,
        [this, input = std::move(input)]() mutable -> asio::awaitable<void> {
          auto prepared = co_await prepare_device(std::move(input));
          // The result stays empty until the pipeline finishes, so tests read an empty result as
          // "still waiting".
          result.emplace(std::move(prepared));
        },
        asio::detached);
    run_until_idle(io);
  }

  // Moves the clock in steps so that every timer due on the way fires in order.
  void advance(base::Duration total) {
    run_until_idle(io);
    // For example 250 ms is moved as 100, 100 and then 50 ms, running everything that became ready
    // after each move.
    for (base::Duration done{}; done < total; done += 100ms) {
      clock->advance(std::min<base::Duration>(100ms, total - done));
      run_until_idle(io);
    }
  }

  std::string error_code() const { return result && !*result ? std::string((*result).error().code()) : "none"; }
  std::string error_message() const {
    return result && !*result ? device::describe_device_error((*result).error()) : "none";
  }
  ~PipelineHarness() {
    result.reset();  // stops the heartbeat
    // Drains the io_context so the work stopped by the reset finishes before io is destroyed.
    run_until_idle(io);
  }
};

std::vector<std::uint8_t> steps(std::initializer_list<observe::ObserveStep> list) {
  std::vector<std::uint8_t> out;
  for (auto s : list) out.push_back(static_cast<std::uint8_t>(s));
  return out;
}

using S = observe::ObserveStep;

TEST(PreparePipeline, PhoneWithDeveloperServicesTakesTheShortPath) {
  PipelineHarness p;
  p.start();
  ASSERT_TRUE(p.result && *p.result);
  // The default script lists the hub on the first tunnel, so there is no mount and no second
  // tunnel.
  EXPECT_EQ(p.script->log, (std::vector<std::string>{"developer_mode:status", "disk_image:open_tunnel",
                                                     "dvt:connect_tcp", "location:connect_heartbeat"}));
  EXPECT_EQ(p.script->tunnels_opened, 1);
  EXPECT_EQ(p.record.steps_ok, steps({S::provider, S::developer_mode, S::tunnel_probe, S::developer_services}));
  EXPECT_EQ(p.record.step, static_cast<std::uint8_t>(S::heartbeat));
  EXPECT_EQ(p.record.developer_mode, "on");
  EXPECT_EQ(p.record.disk_image, "mounted");
  EXPECT_TRUE((*p.result)->alive->load());
}

TEST(PreparePipeline, MissingDeveloperServicesMountThenOpenASecondTunnel) {
  PipelineHarness p;
  auto stage = std::make_shared<MountingStage>();
  stage->script = p.script;
  p.disk_image_stage = stage;
  // The first tunnel lacks the hub and the one opened after the mount has it.
  p.script->tunnel_lists_hub = {false, true};
  p.start();
  ASSERT_TRUE(p.result && *p.result);
  EXPECT_EQ(stage->runs, 1);
  EXPECT_EQ(p.script->tunnels_alive_at_disk_stage, 0);  // the probe was closed first
  EXPECT_EQ(p.script->log, (std::vector<std::string>{"developer_mode:status", "disk_image:open_tunnel",
                                                     "tunnel:open_tunnel", "dvt:connect_tcp",
                                                     "location:connect_heartbeat"}));
  EXPECT_EQ(p.record.steps_ok, steps({S::provider, S::developer_mode, S::tunnel_probe, S::image_lookup, S::image_load,
                                      S::image_mount, S::tunnel, S::developer_services}));
}

TEST(PreparePipeline, WithoutAWayToMountTheImageTheAttemptEndsWithDdiNotFound) {
  PipelineHarness p;
  // Without the hub and without folders or a source, the default stage cannot mount; the probe
  // tunnel still has to be closed.
  p.script->tunnel_lists_hub = {false};
  p.start();
  EXPECT_EQ(p.error_code(), "ddi_not_found");
  EXPECT_EQ(p.record.disk_image, "missing");
  EXPECT_EQ(p.script->tunnels_alive, 0);
}

TEST(PreparePipeline, HubStillMissingAfterTheMountIsADeviceErrorWithoutInstrumentsAttempts) {
  PipelineHarness p;
  auto stage = std::make_shared<MountingStage>();
  stage->script = p.script;
  p.disk_image_stage = stage;
  p.script->tunnel_lists_hub = {false, false};
  p.start();
  EXPECT_EQ(p.error_code(), "device_error");
  // The second tunnel also lacks the hub, so the attempt fails before any instruments connection
  // is tried.
  EXPECT_EQ(p.error_message(), "service not found");
  EXPECT_EQ(p.script->tcp_connects, 0);
}

TEST(PreparePipeline, DeveloperModeOffAsksThePhoneToRevealTheSetting) {
  // Whatever the reveal answers, a phone with Developer Mode off ends as devmode_disabled, and no
  // tunnel is opened.
  for (const auto reveal_success : {Entry::is_true, Entry::missing}) {
    PipelineHarness p;
    p.script->status_answer.status = Entry::is_false;
    p.script->reveal_answer.success = reveal_success;
    p.start();
    EXPECT_EQ(p.error_code(), "devmode_disabled");
    EXPECT_EQ(p.script->developer_mode_requests,
              (std::vector{DeveloperModeAction::status, DeveloperModeAction::reveal}));
    EXPECT_EQ(p.record.developer_mode, "off");
    EXPECT_EQ(p.script->tunnels_opened, 0);
  }
}

TEST(PreparePipeline, DeveloperModeStatusAnswersAreChecked) {
  const struct {
    DeveloperModeAnswer answer;
    std::optional<PhonewireError> error;
    const char* code;
    const char* message;
  } cases[] = {
      {{Entry::is_false, Entry::is_true}, {}, "device_error",
       "unexpected response from device: missing or false success key in developer mode status response"},
      {{Entry::not_boolean, Entry::is_true}, {}, "device_error",
       "unexpected response from device: missing or false success key in developer mode status response"},
      {{Entry::is_true, Entry::missing}, {}, "device_error",
       "unexpected response from device: missing status boolean in developer mode status response"},
      {{Entry::is_true, Entry::not_boolean}, {}, "device_error",
       "unexpected response from device: missing status boolean in developer mode status response"},
      {{}, wire(PhonewireError::Kind::PasswordProtected), "device_locked", "Your iPhone is locked."},
      {{}, wire(PhonewireError::Kind::PairingDialogResponsePending), "devmode_pending",
       "Developer Mode is waiting for a restart."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    PipelineHarness p;
    p.script->status_answer = c.answer;
    p.script->status_error = c.error;
    p.start();
    EXPECT_EQ(p.error_code(), c.code);
    EXPECT_EQ(p.error_message(), c.message);
    EXPECT_TRUE(p.record.detail);  // the raw error was recorded for diagnostics
    EXPECT_EQ(p.script->tunnels_opened, 0);
  }
}

TEST(PreparePipeline, TunnelErrorsPassThroughUnchanged) {
  PipelineHarness p;
  // The tunnel failure comes back with its own code and leaves tunnel_probe as the current step.
  p.script->tunnel_errors.push_back(DeviceError{device::NotPaired{}});
  p.start();
  EXPECT_EQ(p.error_code(), "not_paired");
  EXPECT_EQ(p.record.step, static_cast<std::uint8_t>(S::tunnel_probe));
}

TEST(PreparePipeline, InstrumentsAreTriedThreeTimesOneSecondApart) {
  PipelineHarness p;
  // All three attempts are refused, which exhausts the retries.
  for (int i = 0; i < 3; ++i) p.script->tcp_errors.push_back(io_error(std::errc::connection_refused));
  p.start();
  EXPECT_FALSE(p.result);
  // Attempts run at 0 s, 1 s and 2 s, so the result appears only after the second advance.
  p.clock->advance(1s);
  run_until_idle(p.io);
  EXPECT_FALSE(p.result);
  p.clock->advance(1s);
  run_until_idle(p.io);
  ASSERT_TRUE(p.result);
  EXPECT_EQ(p.error_code(), "tunnel_failed");
  EXPECT_EQ(p.script->tcp_connects, 3);
  EXPECT_EQ(p.script->tcp_connect_times[2] - p.script->tcp_connect_times[0], 2s);
  EXPECT_FALSE(p.record.detail);  // a refused TCP connection is not the phone's answer
}

TEST(PreparePipeline, InstrumentsSucceedOnTheSecondAttempt) {
  PipelineHarness p;
  // A single reset of the instruments start is retried after one second and then succeeds.
  p.script->instruments_errors.push_back(io_error(std::errc::connection_reset));
  p.start();
  EXPECT_FALSE(p.result);
  p.clock->advance(1s);
  run_until_idle(p.io);
  ASSERT_TRUE(p.result && *p.result);
  EXPECT_EQ(p.script->tcp_connects, 2);
}

TEST(PreparePipeline, HeartbeatConnectionFailureIsMapped) {
  PipelineHarness p;
  // A pairing-type answer on the heartbeat connection maps to not_paired, and the raw kind is kept
  // as the detail.
  p.script->heartbeat_connect_error = wire(PhonewireError::Kind::InvalidHostID);
  p.start();
  EXPECT_EQ(p.error_code(), "not_paired");
  EXPECT_EQ(p.record.detail, "InvalidHostID");
}

TEST(PreparePipeline, EveryStepThatWaitsOnASilentPhoneEndsAtItsLimit) {
  using korvane::testing::DdiFixture;
  using korvane::testing::TempFolder;
  TempFolder temp("prepare-silent");
  const auto image = DdiFixture().write(temp.path() / "image");
  constexpr auto step = 10s;
  // Mounting waits longer than any other step; every other step that waits on the phone uses the
  // shorter step limit.
  constexpr auto mount = 60s;
  constexpr auto instruments = 3 * step + 2s;  // three attempts, one second apart
  const struct {
    const char* silent;
    bool needs_image;
    base::Duration ends_after;
    const char* code;
  } cases[] = {
      {"status", false, step, "device_error"},
      {"open_tunnel", false, step, "device_error"},
      {"connect_image_mounter", true, step, "device_error"},
      {"lookup_image", true, step, "device_error"},
      {"read_unique_chip_id", true, step, "device_error"},
      {"mount_image", true, mount, "ddi_mount_failed"},
      {"connect_tcp", false, instruments, "tunnel_failed"},
      {"start_instruments", false, instruments, "device_error"},
      {"connect_heartbeat", false, step, "device_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.silent);
    PipelineHarness p;
    // Set before start, because PrepareInput copies the limits when the pipeline begins.
    p.limits = PhoneWaitLimits{.step = step, .image_mount = mount};
    p.script->silent_on = {c.silent};
    if (c.needs_image) {
      // These steps only happen inside the real disk-image stage, which needs a hub-less first
      // tunnel and a loadable folder to reach them.
      p.script->tunnel_lists_hub = {false, true};
      p.ddi_folders = {image};
    }
    p.start();
    // One millisecond short of the limit nothing has finished; the next millisecond has to end the
    // attempt with the step's code.
    p.advance(c.ends_after - 1ms);
    EXPECT_FALSE(p.result);
    p.advance(1ms);
    ASSERT_TRUE(p.result);
    EXPECT_EQ(p.error_code(), c.code);
    // Even when ended by a timeout, every tunnel and mounter opened has to be closed.
    EXPECT_EQ(p.script->tunnels_alive, 0);
    EXPECT_EQ(p.script->mounters_alive, 0);
  }
}

TEST(PreparePipeline, SilentAnswersThatOnlyWordAFailureDoNotEndTheAttempt) {
  // The reveal only precedes devmode_disabled; the iOS version only words a mount failure.
  {
    PipelineHarness p;
    p.script->status_answer.status = Entry::is_false;
    // The reveal never answers, yet the attempt still reports devmode_disabled within 15 seconds.
    p.script->silent_on = {"reveal"};
    p.start();
    p.advance(15s);
    EXPECT_EQ(p.error_code(), "devmode_disabled");
  }
  {
    korvane::testing::TempFolder temp("prepare-version");
    PipelineHarness p;
    p.script->silent_on = {"read_product_version"};
    // The mount fails and the version read never answers, so the message falls back to iOS unknown
    // instead of waiting.
    p.script->mount_error = wire(PhonewireError::Kind::ImageNotMounted);
    p.script->tunnel_lists_hub = {false, true};
    p.ddi_folders = {korvane::testing::DdiFixture().write(temp.path() / "image")};
    p.start();
    p.advance(15s);
    EXPECT_EQ(p.error_message(), "The developer disk image for iOS unknown couldn't be mounted.");
  }
}

TEST(RevealDeveloperMode, OnlyThePresenceOfSuccessCounts) {
  const struct {
    Entry success;
    bool ok;
  } cases[] = {{Entry::is_true, true}, {Entry::is_false, true}, {Entry::not_boolean, true}, {Entry::missing, false}};
  for (const auto& c : cases) {
    auto script = std::make_shared<PhoneScript>();
    script->clock = std::make_shared<base::VirtualClock>();
    script->reveal_answer.success = c.success;
    FakePhone phone(script);
    observe::Observe outside_any_attempt;
    auto result = korvane::testing::run_coroutine(reveal_developer_mode(phone, outside_any_attempt));
    EXPECT_EQ(static_cast<bool>(result), c.ok);
    if (!c.ok) {
      EXPECT_EQ(device::describe_device_error(result.error()),
                "unexpected response from device: missing success key in reveal developer mode response");
    }
    // The reveal is sent once and is not preceded by a status request.
    EXPECT_EQ(script->developer_mode_requests, std::vector{DeveloperModeAction::reveal});
  }
}

}  // namespace
}  // namespace korvane::core::testing
