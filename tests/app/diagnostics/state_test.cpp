/*
 * Tests diagnostics state: loading settings, last-sent data, the counts ledger and the report
 * queue from a folder, and saving settings along with the process-wide enabled flag. It also
 * covers status output, pretty printing of stored JSON, counting of page errors and scrubbing of
 * personal text. Loading reads files without creating or rewriting any, and save_settings updates
 * the in-memory settings, the file and the flag together.
 */
#include <gtest/gtest.h>

#include "app/diagnostics/ledger/counts_ledger.hpp"
#include "app/diagnostics/ledger/note_error.hpp"
#include "app/diagnostics/queue/report_queue.hpp"
#include "app/diagnostics/state/diagnostics.hpp"
#include "app/diagnostics/state/process_values.hpp"
#include "app/diagnostics/state/status.hpp"
#include "base/panic.hpp"
#include "diagnostics_fixture.hpp"

namespace korvane::app::diagnostics::state {
namespace {

class State : public testing::DiagnosticsFolder {
 protected:
  // Tests change the process-wide flag, so it is reset to true before the next test.
  void TearDown() override {
    set_diagnostics_enabled(true);
    testing::DiagnosticsFolder::TearDown();
  }
  // The empty last field means no redaction sources, so nothing is scrubbed in tests that use this
  // helper.
  std::shared_ptr<Diagnostics> load() { return diagnostics_load(LoadInputs{folder, clock, "1.2.3", {}}); }
  std::filesystem::path file(std::string_view name) const { return folder / "diagnostics" / name; }
};

TEST_F(State, NoFilesGiveDefaultsAndNothingIsWrittenUntilTheFirstSave) {
  // The flag is set false first, so the later check shows that load() itself set it from the
  // defaults.
  set_diagnostics_enabled(false);
  const auto diagnostics = load();
  EXPECT_TRUE(diagnostics_enabled());
  EXPECT_EQ(serialize_diagnostics_status(status_snapshot(*diagnostics)),
            R"({"enabled":true,"notice_seen":false,"pending":0,"last_report":null,"last_report_at":null,)"
            R"("last_counts":null,"last_counts_at":null,"service_configured":false})");
  EXPECT_FALSE(std::filesystem::exists(folder / "diagnostics"));
  EXPECT_EQ(diagnostics->folder, folder / "diagnostics");
  EXPECT_EQ(diagnostics->version, "1.2.3");
}

// A settings file is used only if it holds exactly one integer "v" up to 255 and two booleans, in
// any order, with unknown keys allowed. So 7 passes and 256 fails. A missing "v", a repeated key,
// a number where a boolean belongs, text after the object or an empty file all give the default
// Settings, and the flag follows the loaded value either way.
TEST_F(State, SettingsFileRules) {
  const struct {
    const char* text;
    Settings loaded;
  } cases[] = {
      {R"({"v":1,"enabled":false,"notice_seen":true})", {1, false, true}},
      {R"({"notice_seen":true,"enabled":false,"v":7,"later":[1]})", {7, false, true}},
      {R"({"enabled":false,"notice_seen":true})", {}},  // no "v": the defaults
      {R"({"v":1,"enabled":false,"enabled":false,"notice_seen":true})", {}},
      {R"({"v":256,"enabled":false,"notice_seen":true})", {}},
      {R"({"v":1,"enabled":0,"notice_seen":true})", {}},
      {R"({"v":1,"enabled":false,"notice_seen":true} {})", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    write(file("settings.json"), c.text);
    const auto diagnostics = load();
    EXPECT_EQ(settings_flags(*diagnostics), c.loaded) << c.text;
    EXPECT_EQ(diagnostics_enabled(), c.loaded.enabled) << c.text;
    EXPECT_EQ(read(file("settings.json")), c.text);  // never rewritten by loading
  }
}

TEST_F(State, SaveWritesTheStoredVersionBackAndSetsTheFlagFirst) {
  write(file("settings.json"), R"({"v":7,"enabled":true,"notice_seen":false})");
  const auto diagnostics = load();
  auto settings = settings_flags(*diagnostics);
  settings.enabled = false;
  save_settings(*diagnostics, settings);
  EXPECT_FALSE(diagnostics_enabled());
  // The stored "v" of 7 is written back unchanged, and keys come out in the order v, enabled,
  // notice_seen.
  EXPECT_EQ(read(file("settings.json")), R"({"v":7,"enabled":false,"notice_seen":false})");
  EXPECT_EQ(settings_flags(*diagnostics), settings);
}

TEST_F(State, APoisonedSettingsLockReadsDefaultsButStillWritesFileAndFlag) {
  const auto diagnostics = load();
  save_settings(*diagnostics, Settings{1, true, true});
  // Throwing TaskPanic while the guard is held leaves the settings lock poisoned.
  try {
    auto guard = diagnostics->settings.lock();
    throw base::TaskPanic{"boom"};
  } catch (const base::TaskPanic&) {
  }
  // A poisoned lock reads as defaults, yet the save that follows still reaches both the file and
  // the flag.
  EXPECT_EQ(settings_flags(*diagnostics), Settings{});
  save_settings(*diagnostics, Settings{1, false, true});
  EXPECT_FALSE(diagnostics_enabled());
  EXPECT_EQ(read(file("settings.json")), R"({"v":1,"enabled":false,"notice_seen":true})");
}

TEST_F(State, LastSentKeysMayBeMissingAndReportsArePrettyPrinted) {
  // Only report_at is given; the other three keys count as absent, not as an error.
  write(file("last-sent.json"), R"({"report_at":5})");
  EXPECT_EQ(serialize_diagnostics_status(status_snapshot(*load())),
            R"({"enabled":true,"notice_seen":false,"pending":0,"last_report":null,"last_report_at":5,)"
            R"("last_counts":null,"last_counts_at":null,"service_configured":false})");

  // The report is a JSON string inside the file, and status parses it and prints it with two-space
  // indents and sorted keys. Counts that do not parse become null while counts_at stays.
  write(file("last-sent.json"),
        R"({"report":"{\"schema\":1,\"app\":{\"version\":\"1.0\",\"tags\":[1,{}]},\"e\":[]}","report_at":7,)"
        R"("counts":"not json","counts_at":9,"ignored":true})");
  const auto status = status_snapshot(*load());
  EXPECT_EQ(status.last_report,
            "{\n  \"app\": {\n    \"tags\": [\n      1,\n      {}\n    ],\n    \"version\": \"1.0\"\n  },\n"
            "  \"e\": [],\n  \"schema\": 1\n}");
  EXPECT_EQ(status.last_report_at, 7u);
  EXPECT_EQ(status.last_counts, std::nullopt);  // does not parse: null, its time still shown
  EXPECT_EQ(status.last_counts_at, 9u);

  // A value of the wrong type discards the whole file, so even a valid report_at is dropped.
  write(file("last-sent.json"), R"({"report":5,"report_at":7})");  // wrong type: all null
  EXPECT_EQ(status_snapshot(*load()).last_report_at, std::nullopt);
}

TEST(LastSent, SerialisesAllFourKeysAndReadsThemBack) {
  const LastSent empty;
  // All four keys are always written, null when empty.
  EXPECT_EQ(serialize_last_sent(empty), R"({"report":null,"report_at":null,"counts":null,"counts_at":null})");
  const LastSent full{R"({"a":"\n"})", 1, "{}", 2};
  // The report is stored as a string, so its own \n escape is escaped again as \\n.
  EXPECT_EQ(serialize_last_sent(full), R"({"report":"{\"a\":\"\\n\"}","report_at":1,"counts":"{}","counts_at":2})");
  EXPECT_EQ(parse_last_sent(serialize_last_sent(full)), full);
}

TEST(PrettyJson, KeepsArraysAndValuesAndTakesTheLastOfARepeatedKey) {
  // Keys are sorted, and the repeated "a" keeps its last value, "y".
  EXPECT_EQ(pretty_json_text(R"({"b":[3,1],"a":"x","a":"y"})"), "{\n  \"a\": \"y\",\n  \"b\": [\n    3,\n    1\n  ]\n}");
  EXPECT_EQ(pretty_json_text("[]"), "[]");
  EXPECT_EQ(pretty_json_text("{"), std::nullopt);
  // 200 levels of nesting are refused rather than printed, as is text that is not complete JSON.
  EXPECT_EQ(pretty_json_text(std::string(200, '[') + std::string(200, ']')), std::nullopt);
}

TEST_F(State, WithoutALocalDataFolderEverythingWorksInMemory) {
  // With no folder, every operation still works in memory and nothing is written to disk.
  const auto diagnostics = diagnostics_load(LoadInputs{std::nullopt, clock, "1.2.3", {}});
  EXPECT_FALSE(diagnostics->folder);
  save_settings(*diagnostics, Settings{1, false, true});
  EXPECT_EQ(settings_flags(*diagnostics), (Settings{1, false, true}));
  ledger::ledger_bump(diagnostics->counts, ledger::Counter::crashes);
  ledger::save_counts_ledger(diagnostics->counts);
  queue::queue_push(diagnostics->queue, queue::Entry{"id", "{}", false, 0, 0, 0});
  EXPECT_EQ(status_snapshot(*diagnostics).pending, 1u);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(State, LoadsTheCountsAndTheQueueFromTheFolder) {
  write(file("queue.json"), R"({"entries":[{"report_id":"a","body":"{}","crash":true,"queued_at":5}]})");
  write(file("counts.json"), R"({"days":{"2026-12-01":{"receipt_id":"r","crashes":2}}})");
  const auto diagnostics = load();
  EXPECT_EQ(status_snapshot(*diagnostics).pending, 1u);
  EXPECT_EQ(diagnostics->counts.days.lock()->at("2026-12-01").crashes, 2u);
  // Both save paths sit under the diagnostics subfolder, set at load time from where the files
  // were found.
  EXPECT_EQ(diagnostics->counts.path, file("counts.json"));
  EXPECT_EQ(diagnostics->queue.path, file("queue.json"));
}

// Only lowercase kinds starting with a letter and two to 48 characters long are counted here.
// Map_gl_lost, 9lives, map-gl, m, the empty kind and device_gone are skipped, and the 48-character
// kind counts while the 49-character one does not. Once disabled, map_gl_lost adds nothing more,
// and every count falls under the current surface, onboarding.
TEST_F(State, NoteErrorCountsOnlyWellFormedPageKindsWhileEnabled) {
  const auto diagnostics = load();
  set_surface(Surface::onboarding);
  for (const auto* kind : {"Map_gl_lost", "m", "device_gone", "a234567890123456789012345678901234567890123456789",
                           "9lives", "map-gl", "", "map_gl_lost", "ab", "a23456789012345678901234567890123456789012345678"}) {
    ledger::note_error(*diagnostics, kind);
  }
  save_settings(*diagnostics, Settings{1, false, false});
  ledger::note_error(*diagnostics, "map_gl_lost");
  // The surface is process-wide, so it goes back to launch for later tests.
  set_surface(Surface::launch);
  const auto days = *diagnostics->counts.days.lock();
  ASSERT_EQ(days.size(), 1u);
  const auto& errors = days.begin()->second.errors;
  ASSERT_EQ(errors.size(), 1u);
  const std::map<std::string, std::uint64_t, std::less<>> expected{
      {"a23456789012345678901234567890123456789012345678", 1}, {"ab", 1}, {"map_gl_lost", 1}};
  EXPECT_EQ(errors.at("onboarding"), expected);
}

TEST_F(State, ScrubTextRemovesTheUsersFoldersNameAndLearnedPhoneNames) {
  // The redaction sources are the home folder, the user name and the app data folder.
  const auto diagnostics = diagnostics_load(
      LoadInputs{folder, clock, "1.2.3", RedactSources{"/home/alice", "alice", "/home/alice/.local/share/app"}});
  {
    std::lock_guard lock(diagnostics->reporter.names_mutex);
    diagnostics->reporter.phone_names.push_back("Alice's Phone");
  }
  // The app data path begins with the home path, yet it comes out as <app data>. Neither the user
  // name nor the learned phone name is left anywhere in the result.
  const auto scrubbed =
      scrub_text(*diagnostics, "alice: /home/alice/.local/share/app/x and /home/alice/y on Alice's Phone", 500);
  EXPECT_EQ(scrubbed.find("alice"), std::string::npos) << scrubbed;
  EXPECT_EQ(scrubbed.find("Alice's Phone"), std::string::npos) << scrubbed;
  EXPECT_NE(scrubbed.find("<app data>"), std::string::npos) << scrubbed;
  // The last argument caps the result's length, so 3,000 characters come back as at most 2,000.
  EXPECT_LE(scrub_text(*diagnostics, std::string(3'000, 'z'), 2'000).size(), 2'000u);
}

TEST(Surface, ExactWordsOnly) {
  // Matching is exact: "App" with a capital is unknown and falls back to launch, the same value
  // "launch" gives.
  EXPECT_EQ(surface_from_text("app"), Surface::app);
  EXPECT_EQ(surface_from_text("onboarding"), Surface::onboarding);
  EXPECT_EQ(surface_from_text("App"), Surface::launch);
  EXPECT_EQ(surface_from_text("launch"), Surface::launch);
  EXPECT_EQ(surface_text(Surface::onboarding), "onboarding");
}

}  // namespace
}  // namespace korvane::app::diagnostics::state
