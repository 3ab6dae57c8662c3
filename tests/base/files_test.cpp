/*
 * Checks write_atomic, read_all and place_new_file in a fresh directory per test. A replacement is
 * all-or-nothing, and no temporary file is left beside the target or in TMPDIR. Errors come back
 * as std::errc values rather than exceptions, and placing a file never overwrites an existing one.
 * Support helpers impose a file size limit, mount a private tmpfs or set an environment variable
 * for the length of a callback.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fs/files.hpp"
#include "support/file_size_limit.hpp"
#include "support/private_tmpfs.hpp"
#include "support/scoped_env.hpp"

namespace korvane::base::fs {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  // The random seed and the test name keep directories from separate runs and tests apart;
  // removing first clears anything an earlier run left.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("korvane-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesWholeAndLeavesNoTemporaries) {
  const auto path = dir_ / "known-devices.json";
  ASSERT_TRUE(write_atomic(path, "old"));
  ASSERT_TRUE(write_atomic(path, std::string(100000, 'x')));
  EXPECT_EQ(read_all(path).value(), std::string(100000, 'x'));
  // A count of one means the directory holds only the target and no temporary.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(FilesTest, AWriteThatFailsPartWayLeavesThePreviousFileWhole) {
  const auto path = dir_ / "settings.json";
  const std::string previous(1000, 'o');
  ASSERT_TRUE(write_atomic(path, previous));
  // The disk fills up after 4 KiB of the new content.
  EXPECT_TRUE(korvane::testing::under_file_size_limit(4096, [&] {
    const auto written = write_atomic(path, std::string(100000, 'n'));
    return !written && written.error() == std::errc::file_too_large;
  })) << "the write is refused with EFBIG";
  const auto now = read_all(path).value();
  EXPECT_TRUE(now == previous) << "the file holds " << now.size() << " bytes of which " << std::count(now.begin(), now.end(), 'n')
                               << " are new";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "the temporary file is removed";
}

TEST_F(FilesTest, ErrorsAreReportedNotThrown) {
  // Missing parent directories are not created; the failure comes back as
  // no_such_file_or_directory.
  auto missing_dir = write_atomic(dir_ / "no" / "such" / "file", "x");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error(), std::errc::no_such_file_or_directory);
  auto missing = read_all(dir_ / "absent");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(write_atomic(dir_ / "big", std::string(64, 'a')));
  // The second argument caps the read at 10 bytes, and the 64-byte file exceeds it.
  EXPECT_EQ(read_all(dir_ / "big", 10).error(), std::errc::file_too_large);
}

TEST_F(FilesTest, TheTemporaryStaysInTheTargetsFolderWhateverTmpdirNames) {
  const auto path = dir_ / "known-devices.json";
  {
    // TMPDIR names something no temporary can go into.
    ASSERT_TRUE(write_atomic(dir_ / "not-a-folder", "x"));
    // ScopedEnv sets TMPDIR to a regular file for this block only, and the write must still
    // succeed.
    korvane::testing::ScopedEnv unusable("TMPDIR", (dir_ / "not-a-folder").string());
    ASSERT_TRUE(write_atomic(path, "first"));
    EXPECT_EQ(read_all(path).value(), "first");
  }
  // TMPDIR on a file system of its own (a tmpfs, as on many systems): a rename from there to
  // the target would fail with EXDEV.
  const auto other_file_system = dir_ / "tmp";
  std::filesystem::create_directories(other_file_system);
  // The tmpfs is 1 << 20 bytes; the result is empty when the system cannot make private mounts,
  // which leads to the skip below.
  const auto written = korvane::testing::on_private_tmpfs(other_file_system, 1 << 20, [&] {
    korvane::testing::ScopedEnv elsewhere("TMPDIR", other_file_system.string());
    // An empty other_file_system shows no temporary was left in TMPDIR.
    return write_atomic(path, "second").has_value() && read_all(path).value_or("") == "second" &&
           std::filesystem::is_empty(other_file_system);
  });
  if (!written) GTEST_SKIP() << "this system makes no private mounts; only the unusable TMPDIR was tried";
  EXPECT_TRUE(*written) << "the write succeeds and leaves nothing in TMPDIR";
}

// A file system without hard links refuses link(2) with one of these.
int link_refused_eperm(const char*, const char*) { errno = EPERM; return -1; }
int link_refused_eopnotsupp(const char*, const char*) { errno = EOPNOTSUPP; return -1; }

TEST_F(FilesTest, PlacingANewFileNeverReplacesOneWithOrWithoutHardLinks) {
  // Each pass uses a null LinkCall or one of the two refusing functions, so the no-replace rule is
  // checked with and without link(2).
  for (const LinkCall link : {LinkCall{nullptr}, &link_refused_eperm, &link_refused_eopnotsupp}) {
    // The directory is rebuilt so that each pass starts with no target.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const auto target = dir_ / "entry";
    ASSERT_TRUE(write_atomic(dir_ / "first.part", "first"));
    // The result is falsy on success, so the first placement succeeds.
    EXPECT_FALSE(place_new_file(dir_ / "first.part", target, link));
    ASSERT_TRUE(write_atomic(dir_ / "second.part", "second"));
    EXPECT_EQ(place_new_file(dir_ / "second.part", target, link), std::errc::file_exists);
    EXPECT_EQ(read_all(target).value(), "first");
    // Both .part sources are gone, even the one whose placement was refused.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1) << "the temporaries are gone";
  }
}

}  // namespace
}  // namespace korvane::base::fs
