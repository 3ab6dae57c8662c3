// Temporaries beside their targets, and the sweep that removes those of runs that were killed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs/files.hpp"
#include "base/fs/temporaries.hpp"

namespace korvane::base::fs {
namespace {

namespace stdfs = std::filesystem;

// The id of a process that has ended.
pid_t ended_process() {
  // The child exits at once and waitpid reaps it, so the returned id names a process that has
  // ended.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(Temporaries, OnlyTheirOwnNamesNameAnOwner) {
  // temporary_beside puts the name in the target's folder and encodes the caller's pid, which
  // temporary_owner reads back.
  const auto made = temporary_beside("/data/known-devices.json");
  EXPECT_EQ(made.parent_path(), "/data");
  EXPECT_EQ(temporary_owner(made.filename().string()), ::getpid());
  struct Case {
    std::string_view name;
    std::optional<pid_t> owner;
  };
  // Names take the form <target>.tmp-<pid>-<n>-<n>. An owner is found only with a non-empty target
  // and three numeric fields. The pid must be positive and fit, so 0, -1 and an eleven-digit pid
  // give none.
  const Case cases[] = {
      {"a.json.tmp-42-0-7", 42},
      {"0.4.0.tmp-42-3-123456", 42},
      {".tmp-42-0-7", std::nullopt},  // no name before the marker
      {"a.json.tmp-42-0", std::nullopt},
      {"a.json.tmp-42-0-7x", std::nullopt},
      {"a.json.tmp-0-0-7", std::nullopt},
      {"a.json.tmp--1-0-7", std::nullopt},
      {"a.json.tmp-99999999999-0-7", std::nullopt},
      {"a.json", std::nullopt},
      {"world-overview-2025.part", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_owner(c.name), c.owner) << c.name;
}

TEST(Temporaries, TheSweepRemovesWhatEndedProcessesLeftAndNothingElse) {
  // The per-process folder keeps runs apart, and it is cleared first in case a killed run left it
  // behind.
  const auto root = stdfs::temp_directory_path() / ("korvane-sweep-" + std::to_string(::getpid()));
  stdfs::remove_all(root);
  const auto data = root / "data";
  const auto config = root / "config";
  const auto elsewhere = root / "elsewhere";
  for (const auto& folder : {data / "ddi" / "entry" / "Restore", data / "versions", config, elsewhere})
    stdfs::create_directories(folder);
  // Names carrying this ended pid stand for leftovers of a run that was killed.
  const std::string dead = std::to_string(ended_process());
  const auto write = [](const stdfs::path& path) { std::ofstream(path) << "x"; };

  const stdfs::path left[] = {data / ("diagnostics.json.tmp-" + dead + "-0-1"),
                              data / "ddi" / "entry" / "Restore" / ("image.dmg.tmp-" + dead + "-2-3"),
                              config / ("settings.json.tmp-" + dead + "-4-5")};
  for (const auto& path : left) write(path);
  // A leftover may be a folder with contents, such as a version being unpacked; it counts once and
  // goes as a whole.
  const auto unpacking = data / "versions" / ("0.5.0.tmp-" + dead + "-6-7");
  stdfs::create_directories(unpacking / "lib");
  write(unpacking / "lib" / "x");
  // Kept: a temporary of this live process, ordinary files, a version folder, and a leftover-style
  // name in a folder the sweep is not given.
  const stdfs::path kept[] = {temporary_beside(data / "live.json"), data / "known-devices.json",
                              data / "versions" / "0.4.0", elsewhere / ("other.tmp-" + dead + "-0-1")};
  for (const auto& path : kept) write(path);
  stdfs::create_symlink(elsewhere, data / "link");  // not followed

  const stdfs::path folders[] = {data, config};
  // Four removals, the three files plus the unpacking folder: nested folders like
  // ddi/entry/Restore are searched, but the link into elsewhere is not followed.
  EXPECT_EQ(remove_leftover_temporaries(folders), 4u);
  for (const auto& path : left) EXPECT_FALSE(stdfs::exists(path)) << path;
  EXPECT_FALSE(stdfs::exists(unpacking));
  for (const auto& path : kept) EXPECT_TRUE(stdfs::exists(path)) << path;
  stdfs::remove_all(root);
}

}  // namespace
}  // namespace korvane::base::fs
