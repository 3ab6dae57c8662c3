/*
 * Tests the packs-folder helpers: choosing the folder from a variable's value or the config
 * folder, the JSON reply for it, creating it at start-up, reading file extensions, and recognising
 * and ordering world-overview build names. It also covers listing region packs and picking the
 * installed overview. The listing tests set modification times relative to one captured instant,
 * so the expected order does not depend on how fast the files are written.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/map/packs_folder.hpp"
#include "map_archive_builder.hpp"

namespace korvane::app::map {
namespace {

using testing::TempFolder;
using testing::write_file;
namespace fs = std::filesystem;

TEST(PacksDir, PrefersTheVariableExactlyAsWritten) {
  const fs::path config = "/home/u/.config/com.korvane.desktop";
  // A null, empty or "\xFF" value falls back to "packs" in the config folder. Any other value,
  // even a single space or a relative path, is used exactly as written. With neither a value nor a
  // config folder there is no folder.
  EXPECT_EQ(packs_dir_from(nullptr, config), config / "packs");
  EXPECT_EQ(packs_dir_from("", config), config / "packs");
  EXPECT_EQ(packs_dir_from("\xFF", config), config / "packs");
  EXPECT_EQ(packs_dir_from(" ", config), fs::path(" "));
  EXPECT_EQ(packs_dir_from("/srv/packs", config), fs::path("/srv/packs"));
  EXPECT_EQ(packs_dir_from("relative/packs", std::nullopt), fs::path("relative/packs"));
  EXPECT_EQ(packs_dir_from(nullptr, std::nullopt), std::nullopt);
}

TEST(PacksDir, AnswersTheCommandAndIsCreatedAtStartUp) {
  // No folder answers JSON null; quotes in the path are escaped.
  EXPECT_EQ(packs_dir_json(std::nullopt), "null");
  EXPECT_EQ(packs_dir_json(fs::path("/srv/\"packs\"\xFF")), "\"/srv/\\\"packs\\\"\xEF\xBF\xBD\"");

  TempFolder folder;
  testing::LogCapture log;
  // Missing parents are created too.
  create_packs_dir(folder / "a" / "packs");
  EXPECT_TRUE(fs::is_directory(folder / "a" / "packs"));
  write_file(folder / "file", "");
  // The parent is a regular file, so creation fails; this is logged once as a warning naming the
  // path rather than thrown.
  create_packs_dir(folder / "file" / "packs");
  EXPECT_EQ(log.count({"WARN", "could not create packs dir", "file/packs"}), 1u);
  // Without a folder, nothing is attempted.
  create_packs_dir(std::nullopt);
}

TEST(FileExtension, FollowsTheLastDotOfTheName) {
  // The extension is what follows the last dot of the file name, with its case kept. A name that
  // is only a leading dot, or a path with no name, has none, and a trailing dot gives an empty
  // extension.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a/alps.pmtiles", "pmtiles"}, {"Alps.PMTILES", "PMTILES"}, {".pmtiles", std::nullopt},
      {"noext", std::nullopt},       {"..", std::nullopt},        {"a.b.c", "c"},
      {"trailing.", ""},             {"dir/", std::nullopt},
  };
  for (const auto& [path, extension] : cases) EXPECT_EQ(file_extension(path), extension) << path;
}

TEST(OverviewBuild, AcceptsOnlyTheOverviewNamePattern) {
  // The build part is 1 to 32 lower-case letters, digits or hyphens; the 32-character case passes
  // and the 33-character one fails. The prefix and the lower-case .pmtiles extension must match
  // exactly.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/p/world-overview-2025-06.pmtiles", "2025-06"},
      {"world-overview-9.pmtiles", "9"},
      {"world-overview-abcdefghijklmnopqrstuvwxyz012345.pmtiles", "abcdefghijklmnopqrstuvwxyz012345"},
      {"world-overview-abcdefghijklmnopqrstuvwxyz0123456.pmtiles", std::nullopt},
      {"world-overview-.pmtiles", std::nullopt},
      {"world-overview-2025_06.pmtiles", std::nullopt},
      {"world-overview-2025-06.PMTILES", std::nullopt},
      {"World-overview-2025-06.pmtiles", std::nullopt},
      {"world-overview-2025-06.part", std::nullopt},
      {"world-overview-ABC.pmtiles", std::nullopt},
  };
  for (const auto& [path, build] : cases) EXPECT_EQ(overview_build_of(path), build) << path;
}

TEST(OverviewBuild, NewerBuildsCompareGreater) {
  const struct {
    const char* older;
    const char* newer;
  } cases[] = {
      {"9", "10"},           {"2024-12", "2025-06"}, {"2025-6", "2025-10"}, {"2025-06", "2025-06-1"},
      {"2025-06", "2025-07"}, {"a", "b"},             {"v9-rc", "v10-beta"}, {"099", "100"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(compare_builds(c.older, c.newer), 0) << c.older << " " << c.newer;
    EXPECT_GT(compare_builds(c.newer, c.older), 0) << c.older << " " << c.newer;
  }
  EXPECT_EQ(compare_builds("2025-06", "2025-06"), 0);
  EXPECT_NE(compare_builds("2025-06", "2025-6"), 0);  // equal numbers, different texts: still ordered
}

class PacksFolderListing : public ::testing::Test {
 protected:
  // Writes one byte, then sets the modification time age_seconds before base_time_.
  void touch(const std::string& name, int age_seconds) {
    write_file(folder_ / name, "x");
    fs::last_write_time(folder_ / name, base_time_ - std::chrono::seconds(age_seconds));
  }
  TempFolder folder_;
  fs::file_time_type base_time_ = fs::file_time_type::clock::now();
};

// Excluded: the upper-case extension, a name that is only the extension, the valid overview build
// and the .part file. Names that fail the overview pattern count as region packs, and a directory
// with the extension is listed too.
TEST_F(PacksFolderListing, ListsRegionPacksNewestFirst) {
  touch("alps.pmtiles", 50);
  touch("Alps.PMTILES", 10);
  touch(".pmtiles", 10);
  touch("world-overview-2025-06.pmtiles", 10);
  touch("world-overview-2025_06.pmtiles", 30);
  touch("world-overview-.pmtiles", 40);
  touch("road.pmtiles.part", 10);
  touch("same-b.pmtiles", 20);
  touch("same-a.pmtiles", 20);
  fs::create_directory(folder_ / "maps.pmtiles");
  fs::last_write_time(folder_ / "maps.pmtiles", base_time_);

  std::vector<std::string> names;
  for (const auto& path : list_region_packs(folder_.path())) names.push_back(path.filename().string());
  // Newest first, and the two files of equal age (20 s) are ordered by name.
  EXPECT_EQ(names, (std::vector<std::string>{"maps.pmtiles", "same-a.pmtiles", "same-b.pmtiles",
                                             "world-overview-2025_06.pmtiles", "world-overview-.pmtiles",
                                             "alps.pmtiles"}));
  EXPECT_EQ(list_region_packs(folder_ / "absent").size(), 0u);
  // A missing path or a regular file gives an empty list.
  EXPECT_EQ(list_region_packs(folder_ / "alps.pmtiles").size(), 0u);  // a file, not a folder
}

TEST_F(PacksFolderListing, InstalledOverviewHasTheGreatestBuild) {
  EXPECT_EQ(installed_overview_pack(folder_.path()), std::nullopt);
  touch("world-overview-2024-12.pmtiles", 0);
  touch("world-overview-2025-06.pmtiles", 100);
  touch("world-overview-2026-01.PMTILES", 0);
  // The greatest build wins even though it has the oldest modification time, and the upper-case
  // name is ignored.
  EXPECT_EQ(installed_overview_pack(folder_.path()), folder_ / "world-overview-2025-06.pmtiles");

  TempFolder other;
  write_file(other / "world-overview-9.pmtiles", "");
  write_file(other / "world-overview-10.pmtiles", "");
  // Builds compare numerically, so 10 beats 9.
  EXPECT_EQ(installed_overview_pack(other.path()), other / "world-overview-10.pmtiles");
  EXPECT_EQ(installed_overview_pack(other / "absent"), std::nullopt);
}

}  // namespace
}  // namespace korvane::app::map
