/*
 * Tests the file of remembered phones, where each phone id is stored only as its digest. The file
 * keeps at most 32 digests, oldest first, and is rewritten whole on each change. Loading never
 * writes; an unusable file reads as empty and is replaced on the next remember. A failed write
 * still leaves the phone known in memory, and concurrent remembers must all reach the file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/devices/known_devices.hpp"
#include "base/fs/files.hpp"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;

class KnownDevicesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name joins the process id and the test name, so parallel runs and separate tests
    // never share a file; it is cleared first in case an earlier run left one behind.
    folder = fs::temp_directory_path() /
             ("korvane-known-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    path = known_devices_path(folder / "data");
  }
  void TearDown() override { fs::remove_all(folder); }

  // Expects the file to exist, since the read result is dereferenced directly.
  std::string file() const { return *base::fs::read_all(path); }
  void write(std::string_view text) const {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(base::fs::write_atomic(path, text));
  }

  fs::path folder;
  fs::path path;
};

TEST(DeviceDigest, IsStableLowerCaseHexAndCaseSensitive) {
  const std::string digest = device_digest("00008101-000A4D2E1E88001E");
  // A digest is 64 lower-case hex digits and the same id always gives the same one.
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(digest, device_digest("00008101-000A4D2E1E88001E"));
  // Ids are hashed exactly as given, so letter case and whitespace change the digest.
  EXPECT_NE(digest, device_digest("00008101-000a4d2e1e88001e"));
  EXPECT_NE(device_digest(""), device_digest(" "));
}

TEST_F(KnownDevicesFile, TheFirstReadyPhoneCreatesTheFolderAndFile) {
  auto known = KnownDevices::load(path);
  EXPECT_FALSE(known->is_known("A"));
  known->remember("A");
  EXPECT_TRUE(known->is_known("A"));
  EXPECT_EQ(file(), R"({"v":1,"devices":[")" + device_digest("A") + R"("]})");
  EXPECT_TRUE(KnownDevices::load(path)->is_known("A"));

  // A phone already known writes nothing.
  fs::remove(path);
  // Remembering a known phone does not write, so the deleted file stays deleted.
  known->remember("A");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(KnownDevicesFile, KeepsTheNewestThirtyTwo) {
  auto known = KnownDevices::load(path);
  // Remembers 33 phones, 0 through 32; the oldest, phone-0, falls out.
  for (int i = 0; i <= 32; ++i) known->remember("phone-" + std::to_string(i));
  EXPECT_FALSE(known->is_known("phone-0"));
  EXPECT_TRUE(known->is_known("phone-1"));
  const auto reloaded = KnownDevices::load(path)->digests();
  ASSERT_EQ(reloaded.size(), 32u);
  // The file lists digests oldest first.
  EXPECT_EQ(reloaded.front(), device_digest("phone-1"));
  EXPECT_EQ(reloaded.back(), device_digest("phone-32"));
}

TEST_F(KnownDevicesFile, UnusableFilesReadAsEmptyAndAreReplacedOnTheNextChange) {
  const std::string digest = device_digest("old");
  // Accepted: whitespace around the object, extra keys in any order, and a top-level array of
  // version then list. Refused: another version, no devices, a repeated key, a version written as
  // 1.0, a non-string digest, trailing text and an empty file.
  const std::pair<std::string, bool> cases[] = {
      {R"({"v":1,"devices":[")" + digest + R"("]})", true},
      {R"( {"devices":[")" + digest + R"("],"extra":0,"v":1} )", true},
      {R"([1,[")" + digest + R"("]])", true},
      {R"({"v":2,"devices":[")" + digest + R"("]})", false},
      {R"({"v":1})", false},
      {R"({"v":1,"v":1,"devices":[]})", false},
      {R"({"v":1.0,"devices":[]})", false},
      {R"({"v":1,"devices":[1]})", false},
      {R"({"v":1,"devices":[]} x)", false},
      {"", false},
  };
  for (const auto& [text, usable] : cases) {
    write(text);
    EXPECT_EQ(KnownDevices::load(path)->is_known("old"), usable) << text;
    EXPECT_EQ(file(), text) << "loading never touches the file";
  }
  // The next remember writes a fresh version-1 file holding only the new digest; the old content
  // is dropped, not merged.
  write(R"({"v":2,"devices":[")" + digest + R"("]})");
  auto known = KnownDevices::load(path);
  known->remember("new");
  EXPECT_EQ(file(), R"({"v":1,"devices":[")" + device_digest("new") + R"("]})");
}

TEST_F(KnownDevicesFile, AFailedWriteKeepsThePhoneRememberedForTheRun) {
  fs::create_directories(folder);
  // A plain file where the data folder belongs stops the folder being created, so the write has to
  // fail.
  std::ofstream(folder / "data") << "a file where the folder should be";
  auto known = KnownDevices::load(path);
  known->remember("A");
  EXPECT_TRUE(known->is_known("A"));
}

TEST_F(KnownDevicesFile, PhonesRememberedAtTheSameTimeAreAllWritten) {
  auto known = KnownDevices::load(path);
  std::vector<std::thread> threads;
  // 8 threads times 4 phones makes exactly 32, the cap, so none is evicted and any missing digest
  // means a lost update.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) known->remember("phone-" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(KnownDevices::load(path)->digests().size(), 32u) << "no entry is lost between two writers";
}

}  // namespace
}  // namespace korvane::app
