/*
 * Tests the disk-image cache. Entry names come from the content of the manifest, image and trust
 * cache, and adopting the same folder twice yields one entry. Changed files are conflicts, and an
 * adoption stopped by a file size limit is cleaned up by the next one. It also covers the
 * free-space hint on a full disk, the newest-first listing and exclusive storing of single files.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/ddi/ddi_cache.hpp"
#include "base/crypto/digest.hpp"
#include "support/ddi_fixture.hpp"
#include "support/file_size_limit.hpp"
#include "support/private_tmpfs.hpp"

namespace korvane::app::ddi {
namespace {

namespace fs = std::filesystem;
using korvane::testing::DdiFixture;
using korvane::testing::TempFolder;

// Answers bare file names in directory order; callers compare only a count or a single name, where
// order does not matter.
std::vector<fs::path> folder_contents(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DdiCache, EntriesAreNamedByTheLengthPrefixedContentOfAllThreeFiles) {
  TempFolder temp("cache-name");
  DdiFixture fixture;
  const auto build = core::ddi::read_ddi_build(fixture.write(temp.path() / "a"));
  ASSERT_TRUE(build);

  std::string framed;
  for (const std::string& part : {fixture.manifest_bytes(), fixture.image, fixture.trust_cache}) {
    std::uint64_t n = part.size();
    // Each part is framed by its length as eight little-endian bytes, then its bytes; a 3-byte
    // part starts 03 00 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i, n >>= 8) framed.push_back(static_cast<char>(n & 0xFF));
    framed += part;
  }
  const auto expected = base::crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size()));
  // The expected name is the lowercase hex SHA-256 of the framed parts in the order manifest,
  // image, trust cache.
  EXPECT_EQ(ddi_entry_name(*build), base::crypto::hex_lower(expected));

  // Moving one byte from the image to the trust cache changes the name.
  auto moved = *build;
  // The concatenated bytes stay the same when a byte moves between parts, so only the length
  // framing tells the two names apart.
  moved.trust_cache.insert(moved.trust_cache.begin(), moved.image.back());
  moved.image.pop_back();
  EXPECT_NE(ddi_entry_name(moved), ddi_entry_name(*build));
}

TEST(DdiCache, AdoptingTheSameFolderTwiceReturnsOneEntryAndWritesNothingNew) {
  TempFolder temp("cache-adopt");
  DdiFixture fixture;
  // The mixed separators in the image path come out as nested folders under Restore, as the image
  // path checked below shows.
  fixture.image_path = "Nested\\Deeper/image.dmg";
  const fs::path source = fixture.write(temp.path() / "source");
  const fs::path cache = temp.path() / "data/ddi";  // created by the first adoption

  auto first = adopt_ddi_folder(source, cache);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->parent_path(), cache);
  const fs::path image = first->string() + "/Restore/Nested/Deeper/image.dmg";
  EXPECT_EQ(read_text(image), fixture.image);
  const auto written = fs::last_write_time(image);

  auto second = adopt_ddi_folder(source, cache);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // An unchanged write time shows the second adoption found the entry and rewrote no file.
  EXPECT_EQ(fs::last_write_time(image), written);
  EXPECT_TRUE(core::ddi::read_ddi_build(*first));
  // Only the entry's own files: no temporary leftovers.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(*first)) files += entry.is_regular_file();
  // Three: the manifest, the image and the trust cache.
  EXPECT_EQ(files, 3u);
}

TEST(DdiCache, AChangedFileInTheEntryIsAConflictBeforeTheImageIsWritten) {
  TempFolder temp("cache-conflict");
  DdiFixture fixture;
  const fs::path source = fixture.write(temp.path() / "source");
  const fs::path cache = temp.path() / "ddi";
  auto entry = adopt_ddi_folder(source, cache);
  ASSERT_TRUE(entry);
  const fs::path manifest = *entry / "Restore/BuildManifest.plist";
  DdiFixture::write_file(manifest, "changed since");
  // With the image removed, its absence afterwards shows the conflict is found before the image
  // would be written again.
  fs::remove(*entry / "Restore" / fixture.image_path);

  auto again = adopt_ddi_folder(source, cache);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, "ddi_cache_conflict");
  EXPECT_EQ(again.error().message, "A different file already exists at " + manifest.string() + ".");
  EXPECT_FALSE(fs::exists(*entry / "Restore" / fixture.image_path));

  // A folder that is no disk image keeps the reader's error.
  auto unreadable = adopt_ddi_folder(temp.path() / "nothing", cache);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, "ddi_unreadable");
}

TEST(DdiCache, AnAdoptionThatStopsPartWayLeavesNoEntryAndTheNextOneClearsUp) {
  // The image is far larger than what the disk takes; the manifest fits.
  constexpr rlim_t disk_space_bytes = 64 * 1024;
  DdiFixture fixture;
  // 4 × 64 KiB = 256 KiB of image, far past the limit.
  fixture.image = std::string(4 * disk_space_bytes, 'I');
  // Runs twice: once where passing the limit kills the child with SIGXFSZ, once where the write
  // fails and the child must see ddi_cache_unavailable and exit 0.
  for (const auto at_limit : {korvane::testing::AtFileSizeLimit::child_killed, korvane::testing::AtFileSizeLimit::write_fails}) {
    const bool killed = at_limit == korvane::testing::AtFileSizeLimit::child_killed;
    SCOPED_TRACE(killed ? "killed" : "write fails");
    TempFolder temp("cache-part-way");
    const fs::path source = fixture.write(temp.path() / "source");
    const fs::path cache = temp.path() / "ddi";

    const int status = korvane::testing::child_status_under_file_size_limit(disk_space_bytes, at_limit, [&] {
      auto adopted = adopt_ddi_folder(source, cache);
      return !adopted && adopted.error().kind == "ddi_cache_unavailable";
    });
    if (killed) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
      // A killed process cannot clean up, so its temporary folder is the only item left.
      EXPECT_EQ(folder_contents(cache).size(), 1u) << "the killed adoption leaves its temporary folder";
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_TRUE(folder_contents(cache).empty()) << "a failed adoption removes its temporary folder";
    }
    // Neither outcome leaves anything the listing or ddi_folder would take as an entry.
    EXPECT_TRUE(cached_ddi_builds(cache).empty());
    EXPECT_FALSE(core::ddi::ddi_folder(cached_ddi_builds(cache)));

    // The next adoption succeeds and clears the leftover temporary folder, leaving only its own
    // entry.
    auto adopted = adopt_ddi_folder(source, cache);
    ASSERT_TRUE(adopted) << adopted.error().message;
    EXPECT_EQ(cached_ddi_builds(cache), std::vector<fs::path>{*adopted});
    EXPECT_EQ(folder_contents(cache), std::vector<fs::path>{adopted->filename()}) << "nothing else is left";
    EXPECT_EQ(read_text(*adopted / "Restore" / fixture.image_path), fixture.image);
  }
}

TEST(DdiCache, AFullDiskGetsTheFreeSpaceHint) {
  TempFolder temp("cache-full");
  DdiFixture fixture;
  fixture.image = std::string(256 * 1024, 'I');
  const fs::path source = fixture.write(temp.path() / "source");
  const fs::path data = temp.path() / "data";
  fs::create_directories(data);
  // Runs with data on a 64 KiB private file system, where the 256 KiB image cannot fit; an empty
  // answer means no such mount could be made, and the test is skipped.
  const auto refused = korvane::testing::on_private_tmpfs(data, 64 * 1024, [&] {
    auto adopted = adopt_ddi_folder(source, data / "ddi");
    return !adopted && adopted.error().kind == "ddi_cache_unavailable" &&
           adopted.error().message.ends_with(": No space left on device") &&
           adopted.error().hint == "Free up some disk space on this computer, then try again." &&
           cached_ddi_builds(data / "ddi").empty();
  });
  if (!refused) GTEST_SKIP() << "this system makes no private mounts, so no small disk";
  EXPECT_TRUE(*refused);

  // Any other failure keeps the hint about access to the folder.
  DdiFixture::write_file(data / "ddi", "a file where the cache folder goes");
  auto blocked = adopt_ddi_folder(source, data / "ddi");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().hint, "Check this account's access to its local app data folder, then try again.");
}

TEST(DdiCache, ListsEntryFoldersNewestFirst) {
  TempFolder temp("cache-list");
  const fs::path cache = temp.path() / "ddi";
  EXPECT_TRUE(cached_ddi_builds(cache).empty());  // not there yet

  DdiFixture fixture;
  const std::string older(64, 'A');
  const std::string newer(64, 'b');
  // Only 64-character hex names are entries: the 63- and 65-character names and the one ending in
  // 'g' are ignored, while the uppercase 'A' name is kept.
  for (const std::string& name : {older, newer, std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    fixture.write(cache / name);
  }
  // A 64-character folder whose manifest path is a folder, and one with no manifest, are left out
  // too.
  fs::create_directories(cache / std::string(64, 'c') / "Restore/BuildManifest.plist");  // a folder, not a file
  fs::create_directories(cache / std::string(64, 'd'));                                  // no manifest
  const auto now = fs::file_time_type::clock::now();
  // Write times an hour apart decide the order, newest first, whatever the names.
  fs::last_write_time(cache / older, now - std::chrono::hours(2));
  fs::last_write_time(cache / newer, now - std::chrono::hours(1));

  EXPECT_EQ(cached_ddi_builds(cache), (std::vector<fs::path>{cache / newer, cache / older}));
}

TEST(DdiCache, StoringIsExclusiveAndComparesWhatIsThere) {
  TempFolder temp("cache-store");
  const fs::path path = temp.path() / "a/b/file";
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  ASSERT_TRUE(store_cache_file(path, bytes));
  // Storing the same bytes again succeeds; different bytes at the same path are a conflict.
  EXPECT_TRUE(store_cache_file(path, bytes));
  EXPECT_EQ(store_cache_file(path, std::vector<std::uint8_t>{1, 2}).error().kind, "ddi_cache_conflict");

  // A parent that is a file cannot be created.
  auto blocked = store_cache_file(path / "child", bytes);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, "ddi_cache_unavailable");
  EXPECT_TRUE(blocked.error().message.starts_with("The developer disk image couldn't be stored at " + path.string()));
}

}  // namespace
}  // namespace korvane::app::ddi
