// The update check, loop and install against a loopback download service on a virtual clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/host/app_host.hpp"
#include "app/host/recording_event_sink.hpp"
#include "app/updates/service_updater.hpp"
#include "app/updates/update_check.hpp"
#include "app/updates/update_state.hpp"
#include "fakes.hpp"
#include "session_fakes.hpp"
#include "platform/self_update.hpp"
#include "support/http_standin.hpp"
#include "support/minisign_signer.hpp"
#include "support/package_builder.hpp"

namespace korvane::app::updates {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;

// Both are paths on the loopback service; the manifest points its platform entry at the package
// path.
constexpr const char* manifest_path = "/updates/latest.json";
constexpr const char* package_path = "/packages/korvane-0.4.0.tar.gz";

// What update_status answers before any check. It is compared as a string, so field order matters.
const std::string startup_record =
    R"({"state":"idle","trigger":"background","version":null,"notes":null,"downloaded":0,"total":null,"checked_at":null,"reason":null})";

class Updates : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name give each test its own versions folder. Staged installs land
    // there, and tests check when it comes to exist.
    versions = std::filesystem::temp_directory_path() /
               ("korvane-updates-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(versions);
    // Bytes that do not compress, so the package is as large as its content.
    std::string noise(200'000, '\0');
    std::uint32_t seed = 1;
    // Each byte is the top eight bits of a multiply-add sequence started from 1, so the content is
    // the same on every run.
    for (char& c : noise) c = static_cast<char>((seed = seed * 1'664'525u + 1'013'904'223u) >> 24);
    package = korvane::testing::make_update_package({
        {"korvane", "#!/bin/sh\necho 0.4.0\n", 0755},
        {"share", "", 0755, true},
        {"share/THIRD-PARTY.md", noise},
    });
  }
  void TearDown() override { std::filesystem::remove_all(versions); }

  ServiceUpdaterSettings settings() {
    // restart counts its calls instead of restarting. platform must match the key used in the
    // manifest's platforms.
    return ServiceUpdaterSettings{
        .service_url = service.url(),
        .public_key = signer.public_key_text(),
        .running_version = "0.3.5",
        .platform = "linux-test",
        .versions = versions,
        .restart = [this] { ++restarts; },
    };
  }
  void start(ServiceUpdaterSettings with) {
    host.app()->shared().manage<Updater>(std::make_shared<ServiceUpdater>(std::move(with)));
    host.start();
  }
  void start() { start(settings()); }

  // The manifest names the version, notes, and for the test platform the package URL, its size and
  // the given signature.
  std::string manifest(std::string version, std::string signature) const {
    json entry = {{"url", service.url(package_path)}, {"size", package.size()}, {"signature", std::move(signature)}};
    return json{{"version", std::move(version)}, {"notes", "Faster routes."}, {"platforms", {{"linux-test", entry}}}}.dump();
  }
  void offer(korvane::testing::ScriptedResponse answer) {
    // The manifest is always signed over the real package; only the package answer varies.
    service.route("GET", manifest_path, korvane::testing::ScriptedResponse{.body = manifest("0.4.0", signer.signature_text(package))});
    service.route("GET", package_path, std::move(answer));
  }
  // The package, with the virtual clock moved on once the download has started, so the first
  // chunk is due for a progress event.
  void offer_package_with_progress() {
    service.route("GET", manifest_path, korvane::testing::ScriptedResponse{.body = manifest("0.4.0", signer.signature_text(package))});
    // Served as a compressing server would, so the total is the package's own size only when
    // the download asks for the bytes as they are.
    service.route("GET", package_path, [this](const korvane::testing::RecordedRequest& request) {
      // Advancing the clock inside the handler moves time on after the download has begun. This is
      // why the ready record's checked_at is one second later.
      clock->advance(1s);
      return korvane::testing::compressing(package)(request);
    });
  }

  json call(std::string_view command) const {
    const auto answer = host.call(command, json::object());
    // Wraps the command's ok flag and its parsed answer in one JSON value.
    return json{{"ok", answer.ok}, {"answer", json::parse(answer.json)}};
  }
  std::vector<json> records() const {
    std::vector<json> out;
    for (const auto& event : events->events())
      if (event.name == "update://state") out.push_back(json::parse(event.payload));
    return out;
  }
  std::size_t requests_for(std::string_view path) const {
    std::size_t count = 0;
    // Counts requests by exact target, query included.
    for (const auto& request : service.requests()) count += request.target == path;
    return count;
  }

  std::filesystem::path versions;
  std::string package;
  int restarts = 0;
  korvane::testing::HttpStandIn service;
  korvane::testing::MinisignSigner signer;
  std::shared_ptr<base::VirtualClock> clock = std::make_shared<base::VirtualClock>();
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  testing::RecordingNeighbours neighbours;
  // host is declared last, so it is built after the clock, event sink, service and neighbours it
  // uses, and destroyed before them.
  AppHost host{neighbours, {.workers = 2, .blocking_threads = 2, .events = events, .clock = clock}};
};

TEST_F(Updates, StartsIdleAndReportsAnUnconfiguredBuildWithoutAsking) {
  auto unconfigured = settings();
  // An empty service URL is an unconfigured build: the check fails without sending any request.
  unconfigured.service_url.clear();
  start(unconfigured);
  EXPECT_EQ(host.call("update_status", json::object()).json, startup_record);

  const auto answer = call("update_check_now");
  EXPECT_TRUE(answer["ok"]);
  EXPECT_EQ(answer["answer"]["state"], "failed");
  EXPECT_EQ(answer["answer"]["trigger"], "manual");
  // checked_at is the virtual clock's time in seconds when the check ends; at start it reads
  // 1'700'000'000.
  EXPECT_EQ(answer["answer"]["checked_at"], 1'700'000'000);
  EXPECT_EQ(answer["answer"]["reason"]["kind"], "update_unconfigured");
  EXPECT_EQ(answer["answer"]["reason"]["message"], "This build has no updater.");
  EXPECT_EQ(answer["answer"]["reason"]["transient"], false);
  EXPECT_TRUE(service.requests().empty());
  const auto published = records();
  // Two records are published: "checking", then a final record equal to the answer.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0]["state"], "checking");
  EXPECT_EQ(published[1], answer["answer"]);
}

TEST_F(Updates, NothingNewerIsIdleAndTheNextCheckKeepsTheTimeOfTheLast) {
  // The manifest names the running version, so nothing is newer and the signature is never
  // checked.
  service.route("GET", manifest_path, korvane::testing::ScriptedResponse{.body = manifest("0.3.5", "unused")});
  start();
  const auto first = call("update_check_now")["answer"];
  // dump() of a nlohmann::json object prints keys in sorted order, which sets the expected text.
  EXPECT_EQ(first.dump(),
            R"({"checked_at":1700000000,"downloaded":0,"notes":null,"reason":null,"state":"idle","total":null,"trigger":"manual","version":null})");
  clock->advance(60s);
  const auto second = call("update_check_now")["answer"];
  EXPECT_EQ(second["checked_at"], 1'700'000'060);
  const auto published = records();
  ASSERT_EQ(published.size(), 4u);
  EXPECT_EQ(published[2]["state"], "checking");
  // The second check's "checking" record still carries the first check's time; only the final
  // record takes the new one.
  EXPECT_EQ(published[2]["checked_at"], 1'700'000'000);
}

TEST_F(Updates, DownloadsWithProgressStagesAndInstallsAtExit) {
  offer_package_with_progress();
  start();
  // One check downloads and stages the package, ending in "ready".
  const auto ready = call("update_check_now")["answer"];
  EXPECT_EQ(ready["state"], "ready");
  EXPECT_EQ(ready["version"], "0.4.0");
  EXPECT_EQ(ready["notes"], "Faster routes.");
  EXPECT_EQ(ready["downloaded"], package.size());
  EXPECT_EQ(ready["total"], package.size());
  EXPECT_EQ(ready["checked_at"], 1'700'000'001);

  const auto published = records();
  // The four records are: checking; downloading with 0 and no total yet; downloading with some
  // bytes and the total; ready.
  ASSERT_EQ(published.size(), 4u);
  EXPECT_EQ(published[1]["state"], "downloading");
  EXPECT_EQ(published[1]["downloaded"], 0);
  EXPECT_TRUE(published[1]["total"].is_null());
  EXPECT_EQ(published[2]["state"], "downloading");
  EXPECT_GT(published[2]["downloaded"].get<std::uint64_t>(), 0u);
  EXPECT_LE(published[2]["downloaded"].get<std::uint64_t>(), package.size());
  EXPECT_EQ(published[2]["total"], package.size());
  EXPECT_EQ(published[3], ready);

  // While it is staged, a check answers the stored record and asks nothing.
  EXPECT_EQ(call("update_check_now")["answer"], ready);
  // The second check sent no new manifest request and published no record.
  EXPECT_EQ(requests_for(manifest_path), 1u);
  EXPECT_EQ(records().size(), 4u);
  // Staging does not touch the versions folder; the install happens only at exit.
  EXPECT_FALSE(std::filesystem::exists(versions));

  host.exit();
  // Exit installs the package: "current" links to 0.4.0, the staged program is the new one, the
  // 200,000-byte file arrives whole, and restart is not called.
  EXPECT_EQ(std::filesystem::read_symlink(versions / "current"), "0.4.0");
  EXPECT_EQ(platform::staged_executable(versions, "0.3.5"), versions / "0.4.0" / "korvane");
  EXPECT_EQ(std::filesystem::file_size(versions / "0.4.0" / "share" / "THIRD-PARTY.md"), 200'000u);
  EXPECT_EQ(restarts, 0);
}

TEST_F(Updates, RefusedPackagesChangeNothing) {
  struct Case {
    const char* name;
    korvane::testing::ScriptedResponse answer;
    std::string_view says;
  };
  // The signature is over different bytes, so it does not verify against the package.
  const std::string signed_elsewhere = signer.signature_text(package + "!");
  // A download cut off after 1000 bytes, a short body with no declared length, and a 404. Each is
  // a transient download failure.
  const Case cases[] = {
      {"truncated", {.body = package, .abort_after_bytes = 1000}, "Couldn't download the update: "},
      {"short without a length", {.body = package.substr(0, 5000), .declare_length = false}, "ended after 5000 of"},
      {"missing", {.status = 404, .body = "no"}, "HTTP status 404"},
  };
  start();
  for (const auto& c : cases) {
    // Each case replaces both routes on the same host, so a failed check leaves nothing staged for
    // the next one.
    offer(c.answer);
    const auto failed = call("update_check_now")["answer"];
    EXPECT_EQ(failed["state"], "failed") << c.name;
    EXPECT_EQ(failed["reason"]["kind"], "update_download_failed") << c.name;
    EXPECT_NE(failed["reason"]["message"].get<std::string>().find(c.says), std::string::npos) << failed.dump();
    EXPECT_EQ(failed["reason"]["transient"], true);
    EXPECT_TRUE(failed["version"].is_null());
    // A failure clears version and downloaded, even after a partial download.
    EXPECT_EQ(failed["downloaded"], 0);
  }
  service.route("GET", manifest_path, korvane::testing::ScriptedResponse{.body = manifest("0.4.0", signed_elsewhere)});
  service.route("GET", package_path, korvane::testing::ScriptedResponse{.body = package});
  const auto unsigned_package = call("update_check_now")["answer"];
  EXPECT_EQ(unsigned_package["reason"]["message"],
            "Couldn't download the update: the package's signature does not verify (signature verification failed)");

  // After failures only, there is nothing to restart into. At exit nothing is installed and the
  // versions folder never appears.
  const auto restart = host.call("update_restart", json::object());
  EXPECT_FALSE(restart.ok);
  EXPECT_EQ(json::parse(restart.json)["kind"], "update_not_staged");
  host.exit();
  EXPECT_FALSE(std::filesystem::exists(versions));
}

TEST_F(Updates, RestartInstallsThenHandsOverOnce) {
  offer({.body = package});
  start();
  ASSERT_EQ(call("update_check_now")["answer"]["state"], "ready");
  // The fake restart returns, as a failed exec would: the command then says so.
  const auto restart = host.call("update_restart", json::object());
  // Restart installs first; the symlink below exists even though the hand-over returned.
  EXPECT_FALSE(restart.ok);
  EXPECT_EQ(json::parse(restart.json)["kind"], "update_install_failed");
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(std::filesystem::read_symlink(versions / "current"), "0.4.0");
  const auto calls = neighbours.calls();
  // Restart runs the exit steps: mark_clean_exit directly follows analytics_app_session_end. The
  // "" keeps the test from reading past the end of the list.
  const auto end = std::find(calls.begin(), calls.end(), "analytics_app_session_end");
  ASSERT_NE(end, calls.end());
  EXPECT_EQ(std::next(end) == calls.end() ? "" : *std::next(end), "mark_clean_exit");
  // The slot is empty now.
  EXPECT_EQ(json::parse(host.call("update_restart", json::object()).json)["kind"], "update_not_staged");
}

// A release mistake: the signed package's program is not the version the manifest names.
TEST_F(Updates, AProgramReportingAnotherVersionIsNotInstalled) {
  package = korvane::testing::make_update_package({{"korvane", "#!/bin/sh\necho Korvane 0.3.9\n", 0755}});
  // The package is validly signed, so it still reaches "ready"; the version check happens only at
  // install.
  offer({.body = package});
  start();
  ASSERT_EQ(call("update_check_now")["answer"]["state"], "ready");
  const auto restart = host.call("update_restart", json::object());
  EXPECT_EQ(json::parse(restart.json)["kind"], "update_install_failed");
  // The program printed another version, so there is no restart, no "current" link and no 0.4.0
  // folder left behind.
  EXPECT_EQ(restarts, 0);
  EXPECT_FALSE(std::filesystem::exists(versions / "current"));
  EXPECT_FALSE(std::filesystem::exists(versions / "0.4.0"));
}

TEST_F(Updates, LoopChecksAfterThirtySecondsThenEverySixHoursUntilStaged) {
  // The first manifest request gets a 500 and the second gets the real manifest.
  service.route("GET", manifest_path,
                std::vector<korvane::testing::ScriptedResponse>{
                    {.status = 500, .body = "down"},
                    {.body = manifest("0.4.0", signer.signature_text(package))},
                });
  service.route("GET", package_path, korvane::testing::ScriptedResponse{.body = package});
  start();
  // The test spawns the loop itself on the host runtime.
  host.app()->runtime().spawn(update_loop(*host.app()), "test update loop");
  // Waits until the loop sleeps on the virtual clock before moving time on.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  // The clock wakes a sleeper whose time has come as it advances: one still asleep has asked nothing.
  clock->advance(29s);
  // After 29 s the first check is not yet due; the further 1 s makes 30 s.
  EXPECT_EQ(clock->sleepers(), 1u) << "the loop still sleeps";
  EXPECT_TRUE(service.requests().empty());
  clock->advance(1s);
  // Two records, "checking" and the failure, and the loop is asleep again.
  ASSERT_TRUE(eventually([&] { return records().size() == 2 && clock->sleepers() == 1; }));
  EXPECT_EQ(records()[1]["reason"]["kind"], "update_check_failed");
  EXPECT_EQ(records()[1]["reason"]["message"], "Couldn't check for updates: HTTP status 500");
  EXPECT_EQ(records()[1]["trigger"], "background");

  clock->advance(21'599s);
  EXPECT_EQ(clock->sleepers(), 1u) << "the loop still sleeps";
  EXPECT_EQ(requests_for(manifest_path), 1u);
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return !records().empty() && records().back()["state"] == "ready"; }));
  // Staged: the loop has ended and waits for nothing.
  EXPECT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
}

}  // namespace
}  // namespace korvane::app::updates
