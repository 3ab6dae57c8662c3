/*
 * Tests mount_disk_image, the stage that makes sure the developer disk image is mounted on a fake
 * phone. It connects the image mounter and looks up a mounted image, then tries the local folders
 * in order. It falls back to a DdiSource fetch, reads the chip identity and mounts. StageRun wires
 * a shared PhoneScript, the folders, an optional source and an ObserveRecord. It then drives the
 * coroutine to completion so each test can read the result, the fake's log and counters, and the
 * recorded steps and disk-image fact.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "core/pipeline/disk_image_stage.hpp"
#include "session_fakes.hpp"
#include "support/async_test.hpp"
#include "support/ddi_fixture.hpp"

namespace korvane::core::testing {
namespace {

namespace fs = std::filesystem;
using korvane::testing::DdiFixture;
using korvane::testing::TempFolder;
using S = observe::ObserveStep;

// A source that hands out a folder (or an error) and counts its fetches.
struct ScriptedSource final : DdiSource {
  // By default the source answers with a download rejection, so a test that adds a source without
  // setting an answer gets ddi_download_rejected.
  DeviceResult<fs::path> answer = std::unexpected(DeviceError{device::DdiDownloadRejected{"bad index"}});
  int fetches = 0;
  std::shared_ptr<PhoneScript> script;
  // Stays -1 when the source never fetched or has no script to read.
  int mounters_alive_at_fetch = -1;
  std::string describe() const override { return "scripted"; }
  asio::awaitable<DeviceResult<fs::path>> fetch() override {
    ++fetches;
    // Captures how many mounter connections are open at fetch time, so a test can check the stage
    // closed its mounter before downloading.
    if (script) mounters_alive_at_fetch = script->mounters_alive;
    co_return answer;
  }
};

struct StageRun {
  asio::io_context io;
  std::shared_ptr<PhoneScript> script = std::make_shared<PhoneScript>();
  std::vector<fs::path> folders;
  std::shared_ptr<ScriptedSource> source;
  observe::ObserveRecord record;
  // Empty until the spawned coroutine finishes; an empty value means the stage never completed.
  std::optional<DeviceResult<pipeline::MountOutcome>> result;

  StageRun() { script->clock = base::system_clock(); }

  void run() {
    FakePhone phone(script);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          result = co_await pipeline::mount_disk_image(phone, folders, source, observe::Observe{record});
        },
        asio::detached);
    // Single-threaded: the coroutine runs to its end here, because the fake answers without real
    // I/O.
    korvane::testing::run_until_idle(io);
  }
  // Returns "ok" both on success and when no result arrived, so callers check result separately
  // where that matters.
  std::string code() const { return result && !*result ? std::string(result->error().code()) : "ok"; }
  std::string message() const { return result && !*result ? device::describe_device_error(result->error()) : "ok"; }
};

// ObserveRecord stores steps as their std::uint8_t values; this converts a list of steps for
// comparison with steps_ok.
std::vector<std::uint8_t> steps(std::initializer_list<S> list) {
  std::vector<std::uint8_t> out;
  for (auto s : list) out.push_back(static_cast<std::uint8_t>(s));
  return out;
}

TEST(DiskImageStage, AnImageAlreadyMountedEndsTheStageAtTheLookup) {
  StageRun r;
  r.script->image_mounted = true;
  r.folders = {"/nonexistent"};
  r.run();
  ASSERT_TRUE(r.result && *r.result);
  EXPECT_TRUE(std::holds_alternative<pipeline::AlreadyMounted>(**r.result));
  // Only the connect and the lookup reach the fake, so the nonexistent folder is never read.
  EXPECT_EQ(r.script->log, (std::vector<std::string>{"?:connect_image_mounter", "?:lookup_image"}));
  EXPECT_EQ(r.record.disk_image, "mounted");
  EXPECT_EQ(r.record.step, static_cast<std::uint8_t>(S::image_lookup));
  // The mounter opened for the lookup is closed again on this early return.
  EXPECT_EQ(r.script->mounters_alive, 0);
}

TEST(DiskImageStage, MountsTheFirstReadableFolderWithTheChipIdentity) {
  TempFolder temp("stage-mount");
  StageRun r;
  // The first folder does not exist and is skipped; the second one holds a fixture image.
  r.folders = {temp.path() / "missing", DdiFixture().write(temp.path() / "image")};
  r.run();
  ASSERT_TRUE(r.result && *r.result) << r.message();
  EXPECT_EQ(pipeline::describe_mount_outcome(**r.result), "Mounted { from: \"" + (temp.path() / "image").string() + "\" }");
  // The mount is expected to receive the folder together with 0x1A2B as its chip identity, and
  // exactly one mount call is expected.
  EXPECT_EQ(r.script->mounts, (std::vector<std::pair<fs::path, std::uint64_t>>{{temp.path() / "image", 0x1A2B}}));
  EXPECT_EQ(r.script->mounters_opened, 1);
  EXPECT_EQ(r.record.steps_ok, steps({S::image_lookup, S::image_load}));
  // A successful stage leaves image_mount as the current step, so it does not appear in steps_ok.
  EXPECT_EQ(r.record.step, static_cast<std::uint8_t>(S::image_mount));
  EXPECT_EQ(r.record.disk_image, "mounted");
}

TEST(DiskImageStage, NothingLocalAndNoSourceIsDdiNotFound) {
  StageRun r;
  r.run();
  EXPECT_EQ(r.code(), "ddi_not_found");
  EXPECT_EQ(r.record.disk_image, "missing");
  EXPECT_EQ(r.record.steps_ok, steps({S::image_lookup}));
  EXPECT_EQ(r.script->mounters_alive, 0);
}

TEST(DiskImageStage, AnUnreadableFolderIsFetchedOverAFreshMounterConnection) {
  TempFolder temp("stage-fetch");
  DdiFixture broken;
  broken.write(temp.path() / "broken");
  // Deleting the image file inside the written fixture leaves a folder that exists but cannot be
  // loaded, which forces the fetch.
  fs::remove(temp.path() / "broken/Restore" / broken.image_path);
  StageRun r;
  r.folders = {temp.path() / "broken"};
  r.source = std::make_shared<ScriptedSource>();
  r.source->script = r.script;
  r.source->answer = DdiFixture().write(temp.path() / "fetched");
  r.run();
  ASSERT_TRUE(r.result && *r.result) << r.message();
  EXPECT_EQ(r.source->fetches, 1);
  EXPECT_EQ(r.source->mounters_alive_at_fetch, 0);  // closed before the fetch
  // One mounter for the lookup, closed before the fetch, and a fresh one for the mount afterwards.
  EXPECT_EQ(r.script->mounters_opened, 2);
  EXPECT_EQ(r.script->mounts.at(0).first, temp.path() / "fetched");
}

TEST(DiskImageStage, FailuresEndTheStageWithTheirErrors) {
  struct Case {
    const char* name;
    std::function<void(StageRun&)> arrange;
    std::string code;
    // The disk-image fact the failure should leave, or std::nullopt when the stage fails before
    // any fact is recorded.
    std::optional<std::string_view> fact;
    std::string message_part;
  };
  TempFolder temp("stage-fail");
  const fs::path image = DdiFixture().write(temp.path() / "image");
  const std::vector<Case> cases = {
      {"source rejects", [](StageRun& r) { r.source = std::make_shared<ScriptedSource>(); }, "ddi_download_rejected",
       "missing", ""},
      {"lookup fails",
       [](StageRun& r) { r.script->lookup_error = PhonewireError::unexpected_response("lookup"); }, "device_error",
       std::nullopt, ""},
      {"chip identity not an integer",
       [&](StageRun& r) {
         r.folders = {image};
         r.script->unique_chip_id = std::unexpected(PhonewireError::unexpected_response("UniqueChipID was not an integer"));
       },
       "device_error", "present", "UniqueChipID was not an integer"},
      {"locked phone during the mount",
       [&](StageRun& r) {
         r.folders = {image};
         r.script->mount_error = PhonewireError::Kind::PasswordProtected;
       },
       "device_locked", "present", ""},
      {"Developer Mode off during the mount",
       [&](StageRun& r) {
         r.folders = {image};
         r.script->mount_error = PhonewireError::Kind::DeveloperModeNotEnabled;
       },
       "devmode_disabled", "present", ""},
      {"mount refused on an unknown iOS",
       [&](StageRun& r) {
         r.folders = {image};
         // With no product version to quote, the mount failure message has to say iOS unknown.
         r.script->product_version = std::nullopt;
         r.script->mount_error = PhonewireError::unexpected_response("expected Complete Status in MountImage response");
       },
       "ddi_mount_failed", "present", "iOS unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageRun r;
    c.arrange(r);
    r.run();
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.record.disk_image, c.fact);
    // An empty message_part is found in any chain, so that check only bites for the cases that
    // name a fragment.
    EXPECT_NE(device_error_chain(r.result->error()).find(c.message_part), std::string::npos)
        << device_error_chain(r.result->error());
    // Every failure path has to close each mounter it opened and must not have mounted anything.
    EXPECT_EQ(r.script->mounters_alive, 0);
    EXPECT_TRUE(r.script->mounts.empty());
  }
}

}  // namespace
}  // namespace korvane::core::testing
