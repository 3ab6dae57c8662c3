/*
 * Exercises crash recording from writing to reading back. It covers the crash file's JSON form and
 * its size cap, how the crash folder is collected and pruned, file naming and backtrace trimming.
 * It also covers the run marker that counts unclean exits and the process-wide panic hook.
 * Serialization is checked against a golden file and by a parse-and-rewrite round trip. Folder and
 * marker tests each get a fresh temporary folder. The hook test installs the hook once, sets it
 * off from a named worker thread and from the test's own thread, then turns recording off through
 * set_crash_sources and restores the default.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/diagnostics/crash/backtrace.hpp"
#include "app/diagnostics/crash/crash_capture.hpp"
#include "app/diagnostics/crash/crash_files.hpp"
#include "app/diagnostics/crash/crash_record.hpp"
#include "app/diagnostics/crash/run_marker.hpp"
#include "base/fs/files.hpp"

namespace korvane::app::diagnostics::crash {
namespace {

namespace fs = std::filesystem;

class CrashFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the folder unique per test and per concurrent run;
    // anything left from an earlier run is removed first.
    root = fs::temp_directory_path() / ("korvane-crash-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  void write(const fs::path& path, std::string_view text) const {
    fs::create_directories(path.parent_path());
    // Parent folders are created first, so tests can write into the crash subfolder before
    // anything else has made it.
    std::ofstream(path) << text;
  }
  std::vector<fs::path> files_in(const fs::path& folder) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename());
    // Sorted so comparisons do not depend on the order of directory iteration.
    std::ranges::sort(found);
    return found;
  }
  fs::path root;
};

// A crash with every optional field filled in, so the golden file covers the phone facts and the
// location.
CrashFile sample_crash() {
  CrashFile file;
  file.at_unix = 1765650000;
  file.surface = "app";
  file.crash = Crash{.message = "route follower lost its plan at <path>",
                     .location = "src/core/route/follower.cpp:212:7",
                     .thread = "session-2",
                     .survived = true,
                     .uptime_s = 3725,
                     .backtrace = {"korvane::core::route::Follower::next_fix()", "korvane::core::session::run_tick()"}};
  file.phone = facts::Phone{.model = "iPhone 15 Pro",
                            .ios = "17.4.1",
                            .transport = "usb",
                            .listed_as = "available",
                            .trust = "trusted",
                            .developer_mode = "on",
                            .disk_image = "mounted",
                            .disk_image_source = "system",
                            .known_here = true};
  return file;
}

TEST(CrashRecord, WritesTheGoldenFileByteForByteAndReadsItBack) {
  const auto golden = base::fs::read_all(fs::path(KORVANE_SOURCE_DIR) / "tests/app/diagnostics/golden/crash_file.json");
  ASSERT_TRUE(golden);
  const auto text = serialize_crash_file(sample_crash());
  // The golden file ends with a newline that the serializer does not write.
  EXPECT_EQ(text + "\n", *golden);
  const auto back = parse_crash_file(text);
  ASSERT_TRUE(back) << back.error();
  // Parsing and writing again gives the same text, so no field is lost or reformatted on the round
  // trip.
  EXPECT_EQ(serialize_crash_file(*back), text);
}

TEST(CrashRecord, DropsOutermostFramesUntilTheFileFits) {
  auto file = sample_crash();
  file.crash.backtrace.clear();
  // 64 frames of about 390 bytes each (é takes two bytes in UTF-8) push the file past
  // max_crash_file_bytes, so frames have to be dropped from the outer end.
  for (int i = 0; i < 64; ++i) {
    std::string frame = std::to_string(i) + ":";
    for (int c = 0; c < 195; ++c) frame += "é";  // 200 characters, twice as many bytes
    file.crash.backtrace.push_back(frame);
  }
  const auto text = serialize_crash_file(file);
  EXPECT_LE(text.size(), max_crash_file_bytes);
  const auto back = parse_crash_file(text);
  ASSERT_TRUE(back);
  EXPECT_LT(back->crash.backtrace.size(), 64u);
  EXPECT_EQ(back->crash.backtrace.front(), file.crash.backtrace.front());  // innermost kept

  file.crash.backtrace.clear();
  // With no frames there is nothing left to drop, so an oversized message still produces a file
  // over the cap.
  file.crash.message = std::string(20000, 'm');  // cannot shrink further: written as it is
  EXPECT_GT(serialize_crash_file(file).size(), max_crash_file_bytes);
}

TEST(CrashRecord, ReadsWhatMayBeMissingAndRefusesWhatMayNot) {
  // Unknown fields such as `extra` are ignored, and phone and location may be left out.
  const auto minimal = parse_crash_file(
      R"({"v":1,"at_unix":5,"surface":"launch","extra":[1],"crash":{"message":"m","survived":false,"uptime_s":0,"backtrace":[]}})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->phone);
  EXPECT_FALSE(minimal->crash.location);
  // Refused inputs: an empty object, no crash object, a negative at_unix, text after the closing
  // brace, and version 256.
  for (const auto* bad : {"{}", R"({"v":1,"at_unix":5,"surface":"app"})",
                          R"({"v":1,"at_unix":-5,"surface":"app","crash":{"message":"m","survived":true,"uptime_s":0,"backtrace":[]}})",
                          R"({"v":1,"at_unix":5,"surface":"app","crash":{"message":"m","survived":true,"uptime_s":0,"backtrace":[]}} x)",
                          R"({"v":256,"at_unix":5,"surface":"app","crash":{"message":"m","survived":true,"uptime_s":0,"backtrace":[]}})"}) {
    EXPECT_FALSE(parse_crash_file(bad)) << bad;
  }
}

TEST_F(CrashFolder, CollectsTheNewestFiveAndDeletesTheRestAndWhatDoesNotParse) {
  const auto text = serialize_crash_file(sample_crash());
  // Names 1001 to 1007 sort by time. 9999-00000000.json sorts after them but holds `{}`, which
  // does not parse.
  for (int i = 1; i <= 7; ++i) write(root / crash_file_name(1000 + i, 0xab), text);
  write(root / "notes.txt", "keep");
  fs::create_directories(root / "sub");
  write(root / "9999-00000000.json", "{}");
  // The newest five names are 1004 to 1007 and 9999; the last does not parse and is deleted, which
  // leaves four, with the oldest kept first. The text file and the subfolder are left as they are.
  const auto collected = collect_crash_files(root);
  // Seven valid files and one that does not parse: the three oldest names go, the bad one too.
  ASSERT_EQ(collected.size(), 4u);
  EXPECT_EQ(collected.front().first.filename(), "1004-000000ab.json");
  EXPECT_EQ(files_in(root), (std::vector<fs::path>{"1004-000000ab.json", "1005-000000ab.json", "1006-000000ab.json",
                                                   "1007-000000ab.json", "notes.txt", "sub"}));
  // A folder that does not exist gives an empty result rather than an error.
  EXPECT_TRUE(collect_crash_files(root / "missing").empty());
}

TEST(CrashFileName, IsTimeThenEightHexDigits) {
  // 0x1f is zero-padded to eight lowercase hex digits after the decimal time.
  EXPECT_EQ(crash_file_name(1765650000, 0x1f), "1765650000-0000001f.json");
}

TEST(Backtrace, KeepsTheFramesBetweenThePanicAndTheEntryOnce) {
  // Frames 0 and 1 belong to the panic machinery and are dropped. The 200 identical recurse frames
  // appear once, and a line without a frame number is skipped. Trimming stops before the awaitable
  // resume frame, so nothing beyond it is kept.
  std::string rendered =
      "0: korvane::app::diagnostics::crash::render_current_stack()\n"
      "1: korvane::base::panic(std::basic_string_view<char>, std::source_location)\n"
      "2: korvane::core::session::tick()\n";
  for (int i = 0; i < 200; ++i) rendered += std::to_string(3 + i) + ": korvane::core::route::recurse(int)\n";
  rendered +=
      "   not a frame line\n"
      "203: korvane::core::session::run()\n"
      "204: asio::detail::awaitable_frame_base<asio::any_io_executor>::resume()\n"
      "205: korvane::never_reached()\n";
  EXPECT_EQ(backtrace_frames(rendered),
            (std::vector<std::string>{"korvane::core::session::tick()", "korvane::core::route::recurse(int)",
                                      "korvane::core::session::run()"}));

  std::string deep;
  for (int i = 0; i < 100; ++i) deep += std::to_string(i) + ": frame" + std::to_string(i) + "\n";
  // Without panic frames, trimming starts at frame 0 and keeps max_backtrace_frames, which is
  // fewer than the 100 given.
  const auto kept = backtrace_frames(deep);
  ASSERT_EQ(kept.size(), max_backtrace_frames);
  EXPECT_EQ(kept.front(), "frame0");  // no panic machinery seen: from the first frame
}

// Each call looks for a marker left by an earlier run and then writes one. The callback runs only
// when a marker was found, recording is enabled and the crash folder has no entry.
TEST_F(CrashFolder, RunMarkerCountsAnUncleanExitOnlyWithoutACrashAndWhileEnabled) {
  int counted = 0;
  const auto count = [&] { ++counted; };
  mark_running(root, true, count);  // first run: no marker yet
  EXPECT_EQ(counted, 0);
  EXPECT_TRUE(fs::exists(run_marker(root)));

  mark_running(root, true, count);  // the marker was left: an unclean exit
  EXPECT_EQ(counted, 1);
  mark_running(root, false, count);  // disabled: the marker is still written, nothing counted
  EXPECT_EQ(counted, 1);
  write(crash_folder(root) / "notes.txt", "any entry counts as a recorded crash");
  mark_running(root, true, count);
  EXPECT_EQ(counted, 1);

  int saved = 0;
  // A clean exit calls its callback once and removes the marker, so the next start counts nothing.
  mark_clean_exit(root, [&] { ++saved; });
  EXPECT_EQ(saved, 1);
  EXPECT_FALSE(fs::exists(run_marker(root)));
  mark_running(std::nullopt, true, count);  // no local data folder: nothing happens
  EXPECT_EQ(counted, 1);
}

// The crash hook is process-wide: one test installs it and walks through its cases.
TEST_F(CrashFolder, PanicHookRecordsRedactedCrashesOfWorkersAndTheMainThread) {
  const auto crashes = crash_folder(root);
  // The context replaces the home folder with ~ and email addresses with <email> in recorded
  // messages, as the expected message below shows.
  install_panic_hook(crashes, redaction::RedactContext::build("/home/someone", "someone", std::nullopt));

  std::thread worker([] {
    pthread_setname_np(pthread_self(), "session-7");
    // The worker catches TaskPanic and carries on, and its crash is recorded as survived under the
    // thread's name.
    try {
      base::panic("lost /home/someone/plan.json for ann@example.org");
    } catch (const base::TaskPanic&) {
    }
  });
  worker.join();
  auto collected = collect_crash_files(crashes);
  ASSERT_EQ(collected.size(), 1u);
  const auto& crash = collected.front().second.crash;
  EXPECT_EQ(crash.message, "lost ~/plan.json for <email>");
  EXPECT_EQ(crash.thread, "session-7");
  EXPECT_TRUE(crash.survived);
  ASSERT_TRUE(crash.location);
  // The location is the panicking call site, written relative to the source root.
  EXPECT_TRUE(crash.location->starts_with("tests/app/diagnostics/crash_test.cpp:")) << *crash.location;
  EXPECT_EQ(collected.front().second.surface, "launch");
  // Each recorded file is removed so the next check sees only the next crash.
  fs::remove(collected.front().first);

  // Called directly from the test's own thread, the crash is filed under the thread name main and
  // marked as not survived.
  crash_hook(base::PanicInfo{"main loop failed", "src/main.cpp:1:1", true});
  collected = collect_crash_files(crashes);
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(collected.front().second.crash.thread, "main");
  EXPECT_FALSE(collected.front().second.crash.survived);
  fs::remove(collected.front().first);

  // With recording disabled the hook writes nothing. The sources are reset afterwards because the
  // hook stays installed for the rest of the process.
  set_crash_sources(CrashSources{.enabled = [] { return false; }});
  crash_hook(base::PanicInfo{"not recorded", "src/main.cpp:1:1", false});
  EXPECT_TRUE(collect_crash_files(crashes).empty());
  set_crash_sources({});
}

}  // namespace
}  // namespace korvane::app::diagnostics::crash
