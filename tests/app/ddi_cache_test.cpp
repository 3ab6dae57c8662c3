#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/ddi/ddi_cache.hpp"
#include "base/crypto/digest.hpp"
#include "support/ddi_fixture.hpp"

namespace korvane::app::ddi {
namespace {

namespace fs = std::filesystem;
using korvane::testing::DdiFixture;
using korvane::testing::TempFolder;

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
    for (int i = 0; i < 8; ++i, n >>= 8) framed.push_back(static_cast<char>(n & 0xFF));
    framed += part;
  }
  const auto expected = base::crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size()));
  EXPECT_EQ(ddi_entry_name(*build), base::crypto::hex_lower(expected));

  // Moving one byte from the image to the trust cache changes the name.
  auto moved = *build;
  moved.trust_cache.insert(moved.trust_cache.begin(), moved.image.back());
  moved.image.pop_back();
  EXPECT_NE(ddi_entry_name(moved), ddi_entry_name(*build));
}

TEST(DdiCache, AdoptingTheSameFolderTwiceReturnsOneEntryAndWritesNothingNew) {
  TempFolder temp("cache-adopt");
  DdiFixture fixture;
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
  EXPECT_EQ(fs::last_write_time(image), written);
  EXPECT_TRUE(core::ddi::read_ddi_build(*first));
  // Only the entry's own files: no temporary leftovers.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(*first)) files += entry.is_regular_file();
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

TEST(DdiCache, ListsEntryFoldersNewestFirst) {
  TempFolder temp("cache-list");
  const fs::path cache = temp.path() / "ddi";
  EXPECT_TRUE(cached_ddi_builds(cache).empty());  // not there yet

  DdiFixture fixture;
  const std::string older(64, 'A');
  const std::string newer(64, 'b');
  for (const std::string& name : {older, newer, std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    fixture.write(cache / name);
  }
  fs::create_directories(cache / std::string(64, 'c') / "Restore/BuildManifest.plist");  // a folder, not a file
  fs::create_directories(cache / std::string(64, 'd'));                                  // no manifest
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(cache / older, now - std::chrono::hours(2));
  fs::last_write_time(cache / newer, now - std::chrono::hours(1));

  EXPECT_EQ(cached_ddi_builds(cache), (std::vector<fs::path>{cache / newer, cache / older}));
}

TEST(DdiCache, StoringIsExclusiveAndComparesWhatIsThere) {
  TempFolder temp("cache-store");
  const fs::path path = temp.path() / "a/b/file";
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  ASSERT_TRUE(store_cache_file(path, bytes));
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
