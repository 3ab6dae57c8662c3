// The support, about and device-service installation commands as the page calls them, with a
// recording opener and clipboard, and a stub PackageKit client on PATH.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/diagnostics/sending/account_service.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/host/app_host.hpp"
#include "app/host/recording_event_sink.hpp"
#include "app/support/apple_devices.hpp"
#include "app/support/support_links.hpp"
#include "app/updates/updater.hpp"
#include "base/build_info.hpp"
#include "fakes.hpp"

namespace korvane::app::support {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RecordingClipboard;
using testing::RecordingLauncher;
using testing::RecordingNeighbours;

// The percent form takes the digits directly before the last "%": "12.5%" gives 5, over 100 is
// capped at 100, too large a number gives nothing, and "%%" gives nothing. The size form "a UNIT /
// b UNIT" gives a/b rounded, with 1024 between units (512 B of 2 KB is 25) and exponents allowed.
// A zero total, a missing unit, lowercase units or a missing first number give nothing, and when
// both forms appear the percent wins (30, not 50).
TEST(InstallerProgress, ReadsPercentAndSizeForms) {
  const std::pair<const char*, std::optional<std::uint32_t>> lines[] = {
      {"  \xe2\x96\x88\xe2\x96\x88\xe2\x96\x92\xe2\x96\x92  45%", 45},
      {"Percentage:\t45%\n", 45},
      {"150%", 100},
      {"Version 1.2% 37%", 37},
      {"99999999999%", std::nullopt},
      {"12.5%", 5},
      {"100%% done", std::nullopt},
      {"  24.0 MB / 96.0 MB", 25},
      {"1023 KB / 1.00 MB", 100},
      {"512 B / 2 KB\r", 25},
      {"0.5 GB / 1e0 GB", 50},
      {"5 MB / 0 MB", std::nullopt},
      {"12 / 40", std::nullopt},
      {"12 mb / 40 mb", std::nullopt},
      {"MB / 40 MB", std::nullopt},
      {"10 MB / 20 MB 30%", 30},
      {"Status:\tDownloading", std::nullopt},
      {"", std::nullopt},
  };
  // The line is printed on failure, so a failing case shows which input it was.
  for (const auto& [line, percent] : lines) EXPECT_EQ(progress_of_line(line), percent) << line;
}

// feed returns the last value among the complete lines of one chunk, only when it differs from the
// last one returned, and keeps an unfinished line for the next chunk.
TEST(InstallerProgress, OneValuePerReadAndOnlyOnChange) {
  ProgressParser parser;
  const auto feed = [&](std::string_view text) { return parser.feed(std::span<const char>(text.data(), text.size())); };
  EXPECT_EQ(feed("Percentage:\t10%\nPercentage:\t20%\r\nPercentage:\t30%\n"), 30u);
  EXPECT_EQ(feed("Percentage:\t30%\n"), std::nullopt);
  // A line split across reads counts once it ends; text never ended is not read.
  EXPECT_EQ(feed("Percentage:\t4"), std::nullopt);
  // "0%\r" finishes the held "Percentage:\t4" as 40. "Percentage:\t5" is then held in turn.
  EXPECT_EQ(feed("0%\rPercentage:\t5"), 40u);
  // The explicit length keeps the leading NUL. The chunk has no line end, so nothing is reported.
  EXPECT_EQ(feed(std::string("\0" "7%", 3)), std::nullopt);
}

// The sites, opener and clipboard the commands use, and a folder at the front of PATH.
class SupportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name give each test its own stub folder.
    bin = std::filesystem::temp_directory_path() / ("korvane-pkcon-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(bin);
    const char* path = std::getenv("PATH");
    saved_path = path ? path : "";
    // Only the stub: a PackageKit installed on the machine must never run here.
    ::setenv("PATH", bin.string().c_str(), 1);
    // The recording launcher and clipboard are registered as the platform ones, so tests read what
    // would have been opened or copied.
    auto& shared = host.app()->shared();
    shared.manage<platform::Launcher>(launcher);
    shared.manage<platform::Clipboard>(clipboard);
    shared.manage(std::make_shared<SupportSites>(SupportSites{"https://korvane.test", "https://docs.korvane.test",
                                                              "help@korvane.test", "https://developer.apple.test"}));
    host.start();
  }
  void TearDown() override {
    ::setenv("PATH", saved_path.c_str(), 1);
    // PATH was restored just before this, because setenv changes the whole process's environment
    // for the tests that follow.
    std::filesystem::remove_all(bin);
  }

  // A stub pkcon: records its arguments, prints `first`, waits for the file "go" when `second`
  // is given (so the two arrive in separate reads), prints `second` and exits with `code`.
  void stub_pkcon(const std::string& first, const std::string& second, int code) {
    // first and second are pasted into printf's format inside single quotes, so callers write \\t,
    // \\n and %% for printf and must not use single quotes. Each argument lands on its own line in
    // "arguments". The loop calls /bin/sleep by its full path because PATH holds only the stub
    // folder.
    const auto script = bin / "pkcon";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$@\" > '" << (bin / "arguments").string() << "'\n"
                          << "printf '" << first << "'\n"
                          << (second.empty() ? ""
                                             : "while [ ! -e '" + (bin / "go").string() + "' ]; do /bin/sleep 0.01; done\n"
                                               "printf '" + second + "'\n")
                          << "exit " << code << "\n";
    ::chmod(script.c_str(), 0755);
  }
  // The progress payloads, in the order the sink received them.
  std::vector<std::string> progress() const {
    std::vector<std::string> values;
    for (const auto& event : events->events())
      if (event.name == "apple-devices://progress") values.push_back(event.payload);
    return values;
  }
  // Runs the installation; with `events_before`, lets the stub go on once its first output
  // became an event.
  Answer install(std::optional<std::size_t> events_before) {
    // The command runs on another thread, so the test can watch events while the stub waits for
    // "go".
    auto answer = std::async(std::launch::async, [this] { return host.call("install_apple_devices", json::object()); });
    if (events_before) {
      // Waits up to 10 s for a progress event beyond events_before. "go" is written even after a
      // timeout, so the stub and the call always end.
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (progress().size() == *events_before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
      std::ofstream(bin / "go") << "";
    }
    return answer.get();
  }

  std::filesystem::path bin;
  std::string saved_path;
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  RecordingNeighbours neighbours;
  AppHost host{neighbours, {.workers = 2, .blocking_threads = 2, .events = events}};
};

const std::string help_page = "https://docs.korvane.test/troubleshooting/connection";

TEST_F(SupportCommands, InstallsWithPackageKitAndShowsItsProgress) {
  struct Case {
    int code;
    const char* answer;
    std::vector<std::string> opened;
  };
  // Exit codes 0 and 5 answer installed. Codes 1 and 7 answer "store" and open the connection help
  // page.
  const Case cases[] = {
      {0, R"("installed")", {}},
      {5, R"("installed")", {}},
      {1, R"("store")", {help_page}},
      {7, R"("store")", {help_page}},
  };
  for (const auto& c : cases) {
    // Clears the opened list and removes "go", so each case's stub waits again. before marks how
    // many events earlier cases left.
    launcher->opened.clear();
    std::filesystem::remove(bin / "go");
    const auto before = progress().size();
    // In the second read the size line, 1.0 of 2.0 MB, comes after the percent lines, so its 50 is
    // the read's last change.
    stub_pkcon("Status:\\tDownloading\\nPercentage:\\t10%%\\n",
               "Percentage:\\t10%%\\nPercentage:\\t20%%\\r\\nPercentage:\\t30%%\\n   1.0 MB / 2.0 MB\\nPercentage:\\t3", c.code);
    const auto answer = install(before);
    EXPECT_TRUE(answer.ok) << c.code;
    EXPECT_EQ(answer.json, c.answer) << c.code;
    EXPECT_EQ(launcher->opened, c.opened) << c.code;
    // 10, then one event for the second read: its last change (50); the unfinished line is not read.
    const auto values = progress();
    EXPECT_EQ(std::vector<std::string>(values.begin() + static_cast<std::ptrdiff_t>(before), values.end()),
              (std::vector<std::string>{"10", "50"}))
        << c.code;
  }
  // Each case rewrote the stub and its arguments file, so this is what the last case was given.
  std::ifstream arguments(bin / "arguments");
  const std::string given((std::istreambuf_iterator<char>(arguments)), std::istreambuf_iterator<char>());
  EXPECT_EQ(given, "install\n--noninteractive\nusbmuxd\n");
  // Successful and "store" answers send no reports.
  EXPECT_TRUE(neighbours.reports().empty());
}

TEST_F(SupportCommands, WithoutPackageKitTheHelpPageOpens) {
  // Not executable: not a program.
  std::ofstream(bin / "pkcon") << "#!/bin/sh\nexit 0\n";
  // The file is not executable, so the command falls back to "store" and the help page, and
  // reports no progress.
  const auto answer = install(std::nullopt);
  EXPECT_EQ(answer.json, R"("store")");
  EXPECT_EQ(launcher->opened, std::vector<std::string>{help_page});
  EXPECT_TRUE(progress().empty());

  // The other command answers null while the launcher works.
  EXPECT_EQ(host.call("open_apple_devices", json::object()).json, "null");
  launcher->fail = true;
  // With the launcher failing, both commands refuse with the same kind.
  for (const char* command : {"install_apple_devices", "open_apple_devices"}) {
    const auto refused = host.call(command, json::object());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(json::parse(refused.json)["kind"], "apple_devices_store_unavailable");
  }
  // Each refusal sends one report, named "service <command> - <kind>", in call order.
  EXPECT_EQ(neighbours.reports(), (std::vector<std::string>{
                                      "service install_apple_devices - apple_devices_store_unavailable",
                                      "service open_apple_devices - apple_devices_store_unavailable",
                                  }));
}

TEST_F(SupportCommands, HelpLinksSupportDetailsAndAboutThroughTheDispatcher) {
  // The dispatcher takes the link name and the support code from the request fields; the launcher
  // records both, in order.
  EXPECT_EQ(host.call("open_link", json{{"name", "support_mail"}}).json, "null");
  EXPECT_EQ(host.call("open_support", json{{"code", "tunnel_failed"}}).json, "null");
  EXPECT_EQ(launcher->opened,
            (std::vector<std::string>{"mailto:help@korvane.test", "https://korvane.test/support#tunnel_failed"}));
  // The trailing space is refused through the dispatcher as well.
  EXPECT_EQ(json::parse(host.call("open_link", json{{"name", "docs_home "}}).json)["kind"], "unknown_link");

  // The device given as an object with named fields.
  const auto copied = host.call("copy_support_details", json::parse(R"({"kind":"device_gone","message":"Gone.",
      "device":{"udid":"u","name":"Anna's iPhone","model":"iPhone15,2","ios":"17.5","supported":true}})"));
  EXPECT_EQ(copied.json, "null");
  // The device as its five fields in order reads the same.
  EXPECT_EQ(host.call("copy_support_details", json::parse(R"({"kind":"device_gone","message":"Gone.",
      "device":["u","Anna's iPhone","iPhone15,2","17.5",true]})")).json, "null");
  ASSERT_EQ(clipboard->texts.size(), 2u);
  // The copied text uses the build's version, and this build reports Linux.
  EXPECT_EQ(clipboard->texts[0], "Korvane " + std::string(base::version) +
                                     " (Linux)\nError: Gone. (device_gone)\nDevice: iPhone15,2, iOS 17.5");
  EXPECT_EQ(clipboard->texts[1], clipboard->texts[0]);
  clipboard->fail = true;
  // The device may be left out. The clipboard's error kind comes back in the JSON answer.
  EXPECT_EQ(json::parse(host.call("copy_support_details", json{{"kind", "k"}, {"message", "m"}}).json)["kind"],
            "clipboard_unavailable");

  // The version is answered as a JSON string.
  EXPECT_EQ(host.call("app_version", json::object()).json, "\"" + std::string(base::version) + "\"");
  EXPECT_TRUE(neighbours.reports().empty());
}

TEST_F(SupportCommands, TellWhichServicesThisBuildReaches) {
  // The test build names no download or account service.
  EXPECT_EQ(host.call("services_configured", json::object()).json,
            R"({"disk_images":false,"updates":false,"feedback":false,"support_mail":true,"support_site":true})");
  // Registering an account service makes feedback count as configured.
  host.app()->shared().manage(
      std::make_shared<diagnostics::sending::AccountService>(diagnostics::sending::AccountService{"https://accounts.test"}));
  EXPECT_EQ(json::parse(host.call("services_configured", json::object()).json)["feedback"], true);
}

// An updater that could work; nothing but its set-up is asked here.
class ReadyUpdater final : public updates::Updater {
 public:
  // set_up succeeds, and that is enough for updates to count as configured in the test below.
  std::expected<void, std::string> set_up() override { return {}; }
  std::expected<std::optional<updates::UpdateDescriptor>, std::string> check() override { return std::nullopt; }
  std::expected<std::string, std::string> download(const updates::UpdateDescriptor&, const updates::ChunkCallback&) override {
    return std::unexpected("not here");
  }
  std::expected<void, std::string> install(const updates::UpdateDescriptor&, std::string_view) override { return {}; }
  void restart() override {}
};

TEST(ServicesConfigured, AnUpdaterThatCanBeSetUpCountsAndEmptySitesDoNot) {
  RecordingNeighbours neighbours;
  // A host of its own, outside the fixture, so PATH and the fixture's services are not involved.
  AppHost host{neighbours, {.workers = 1, .blocking_threads = 1}};
  host.app()->shared().manage<updates::Updater>(std::make_shared<ReadyUpdater>());
  // Empty sites make support_mail and support_site false.
  host.app()->shared().manage(std::make_shared<SupportSites>(SupportSites{}));
  host.start();
  EXPECT_EQ(host.call("services_configured", json::object()).json,
            R"({"disk_images":false,"updates":true,"feedback":false,"support_mail":false,"support_site":false})");
}

}  // namespace
}  // namespace korvane::app::support
