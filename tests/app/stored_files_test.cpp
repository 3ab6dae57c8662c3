// Every file the app stores and reads back again is replaced whole or not at all: a save that
// runs out of disk space part way leaves the previous file as it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/ddi/ddi_cache.hpp"
#include "app/devices/known_devices.hpp"
#include "app/diagnostics/state/diagnostics.hpp"
#include "base/clock.hpp"
#include "base/fs/files.hpp"
#include "support/ddi_fixture.hpp"
#include "support/file_size_limit.hpp"
#include "support/private_tmpfs.hpp"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using korvane::testing::TempFolder;
using korvane::testing::under_file_size_limit;

// Smaller than the second version of every stored file below.
constexpr rlim_t disk_space_bytes = 16;

// Makes a new Diagnostics on each call from the given folder, with its own virtual clock and a
// fixed version. The saves and path lookups below each use a fresh instance.
std::shared_ptr<diagnostics::state::Diagnostics> diagnostics_in(const fs::path& data_dir) {
  diagnostics::state::LoadInputs inputs;
  inputs.local_data_dir = data_dir;
  inputs.clock = std::make_shared<base::VirtualClock>();
  inputs.version = "0.3.5";
  return diagnostics::state::diagnostics_load(std::move(inputs));
}

// Pairs a file's path lookup with its save, so the same test bodies run over every stored file in
// the list.
struct StoredFile {
  std::string name;
  std::function<fs::path(const fs::path& data_dir)> path;
  // Saves the file's first (0) or a second, longer (1) version.
  std::function<void(const fs::path& data_dir, int version)> save;
};

std::vector<StoredFile> stored_files() {
  return {
      {"known devices", [](const fs::path& dir) { return known_devices_path(dir); },
       [](const fs::path& dir, int version) {
         // The version number is appended to the remembered device id, so saves 0 and 1 write
         // different content.
         KnownDevices::load(known_devices_path(dir))->remember("00008110-00000000000000" + std::to_string(version));
       }},
      {"diagnostics settings",
       [](const fs::path& dir) { return diagnostics::state::settings_path(*diagnostics_in(dir)->folder); },
       [](const fs::path& dir, int version) {
         // Version 0 saves the setting enabled and version 1 saves it disabled; notice_seen is the
         // same in both.
         diagnostics::state::save_settings(*diagnostics_in(dir), {.enabled = version == 0, .notice_seen = true});
       }},
      {"report queue",
       [](const fs::path& dir) { return diagnostics::queue::queue_path(*diagnostics_in(dir)->folder); },
       [](const fs::path& dir, int version) {
         // A 32-character report id: 31 zeros followed by the version digit.
         const std::string id = std::string(31, '0') + std::to_string(version);
         diagnostics::queue::queue_push(diagnostics_in(dir)->queue, {.report_id = id, .body = R"({"report":1})"});
       }},
      {"error counts",
       [](const fs::path& dir) { return diagnostics::ledger::counts_path(*diagnostics_in(dir)->folder); },
       [](const fs::path& dir, int version) {
         auto diagnostics = diagnostics_in(dir);
         // Counts one error whose code names the version, then saves the counts ledger explicitly.
         diagnostics::ledger::ledger_count_error(diagnostics->counts, "app", "code_" + std::to_string(version));
         diagnostics::ledger::save_counts_ledger(diagnostics->counts);
       }},
  };
}

TEST(StoredFiles, ASaveThatRunsOutOfSpaceLeavesThePreviousVersionWhole) {
  for (const StoredFile& file : stored_files()) {
    // A fresh data folder for each stored file, so no file sees what another wrote.
    TempFolder data_dir("stored-files");
    file.save(data_dir.path(), 0);
    const auto previous = base::fs::read_all(file.path(data_dir.path()));
    ASSERT_TRUE(previous) << file.name << ": " << previous.error().message();
    // The second save runs under a 16-byte file size limit, which the second version cannot fit
    // in, so its write stops part way. The helper's result must be true for the test to go on.
    ASSERT_TRUE(under_file_size_limit(disk_space_bytes, [&] {
      file.save(data_dir.path(), 1);
      return true;
    })) << file.name;
    // After the failed save, the file must still read exactly as the first version did.
    EXPECT_EQ(base::fs::read_all(file.path(data_dir.path())).value_or("<unreadable>"), *previous) << file.name;

    // The same save with no limit does change the file. This shows that only the size limit
    // stopped the save above.
    file.save(data_dir.path(), 1);
    EXPECT_NE(base::fs::read_all(file.path(data_dir.path())).value_or("<unreadable>"), *previous)
        << file.name << ": with space the second version is stored";
  }
}

TEST(StoredFiles, EverySaveWorksWithTmpdirOnAnotherFileSystem) {
  for (const StoredFile& file : stored_files()) {
    TempFolder data_dir("stored-files-tmpdir");
    TempFolder tmpdir("stored-files-other-fs");
    // TMPDIR points into a private 1 MiB (1 << 20 bytes) tmpfs, which is a separate file system.
    // Both saves must leave the file readable and leave nothing behind in TMPDIR.
    const auto saved = korvane::testing::on_private_tmpfs(tmpdir.path(), 1 << 20, [&] {
      ::setenv("TMPDIR", tmpdir.path().c_str(), 1);
      file.save(data_dir.path(), 0);
      file.save(data_dir.path(), 1);
      return base::fs::read_all(file.path(data_dir.path())).has_value() && fs::is_empty(tmpdir.path());
    });
    // An empty result means the private mount could not be made on this system, so the test is
    // skipped rather than failed.
    if (!saved) GTEST_SKIP() << "this system makes no private mounts";
    EXPECT_TRUE(*saved) << file.name << " is saved and nothing is left in TMPDIR";
  }
}

TEST(StoredFiles, ADiskImageCacheFileThatRunsOutOfSpaceIsNotThereAtAll) {
  TempFolder cache("stored-files-ddi");
  const fs::path file = cache.path() / "entry" / "DeveloperDiskImage.dmg";
  fs::create_directories(file.parent_path());
  // 100,000 bytes against a 4096-byte file size limit, so the store is sure to run out of space.
  const std::vector<std::uint8_t> image(100'000, 0x5A);
  // The lambda returns true only when store_cache_file reports failure.
  EXPECT_TRUE(under_file_size_limit(4096, [&] { return !ddi::store_cache_file(file, image); }));
  EXPECT_FALSE(fs::exists(file));
  // The entry folder must be empty afterwards: no temporary file and no partial file is left.
  EXPECT_TRUE(fs::is_empty(file.parent_path())) << "no partial file is left behind";
  // With no limit, the same bytes are stored whole.
  ASSERT_TRUE(ddi::store_cache_file(file, image));
  EXPECT_EQ(fs::file_size(file), image.size());
}

}  // namespace
}  // namespace korvane::app
