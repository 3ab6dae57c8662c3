#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "app/map/overview_updater.hpp"
#include "app/map/packs_folder.hpp"
#include "base/build_config.hpp"
#include "map_source_support.hpp"
#include "support/async_test.hpp"
#include "support/http_standin.hpp"

namespace korvane::app::map {
namespace {

using korvane::testing::HttpStandIn;
using korvane::testing::ScriptedResponse;
using testing::Environment;
using testing::LogCapture;
using testing::TempFolder;
using testing::write_file;
using testing::write_pack;

namespace fs = std::filesystem;

// Gives the 64-character lower-case hex of the SHA-256 digest, high nibble first, as the manifests
// here carry it.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char b : digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// The JSON is built by concatenation with no escaping, so the values passed in must contain no
// quotes or backslashes.
std::string manifest(std::string_view build, const std::string& url, const std::string& sha256, std::uint64_t bytes) {
  return R"({"build":")" + std::string(build) + R"(","url":")" + url + R"(","sha256":")" + sha256 +
         R"(","bytes":)" + std::to_string(bytes) + "}";
}

// Sorting makes the comparisons independent of directory order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

class OverviewUpdater : public ::testing::Test {
 protected:
  // Serves `pack` and a manifest describing it (with the given changes).
  void serve(std::string_view build, const std::string& pack, std::optional<std::string> sha256 = {},
             std::optional<std::uint64_t> bytes = {}) {
    // The manifest's checksum and size default to the pack's real ones. Overriding one argument
    // breaks exactly that field.
    service_->route("GET", "/pack.pmtiles", ScriptedResponse{200, {}, pack});
    service_->route("GET", "/overview/manifest.json",
                   ScriptedResponse{200, {}, manifest(build, service_->url("/pack.pmtiles"), sha256.value_or(sha256_hex(pack)),
                                                      bytes.value_or(pack.size()))});
  }

  void run_once() { update_overview_once(settings()); }

  OverviewUpdateSettings settings() const {
    return {.packs_folder = folder_.path(), .manifest_url = service_->url("/overview/manifest.json")};
  }

  std::size_t pack_requests() const {
    // Counts the recorded requests whose target is exactly /pack.pmtiles.
    return static_cast<std::size_t>(
        std::ranges::count(service_->requests(), std::string("/pack.pmtiles"), &korvane::testing::RecordedRequest::target));
  }

  // Returns the reason itself when some log line holds both the fixed phrase and the reason.
  // Otherwise it returns a text naming the reason looked for, so a failed EXPECT_EQ prints it.
  std::string not_updated(std::string_view reason) {
    const auto lines = log_.lines();
    for (const auto& line : lines)
      if (line.find("world overview pack not updated") != std::string::npos && line.find(reason) != std::string::npos)
        return std::string(reason);
    return "no \"not updated\" line with: " + std::string(reason);
  }

  const std::string pack_ = testing::pack_bytes({.max_zoom = 6});
  TempFolder folder_;
  std::unique_ptr<HttpStandIn> service_ = std::make_unique<HttpStandIn>();
  LogCapture log_;
};

TEST_F(OverviewUpdater, WaitsTwentySecondsThenInstallsTheNewBuild) {
  serve("2025-06", pack_);
  auto clock = std::make_shared<base::VirtualClock>();
  asio::io_context io;
  asio::thread_pool pool(1);
  bool done = false;
  // The completion handler sets done whether the coroutine ends normally or with an exception.
  asio::co_spawn(io, keep_overview_current(settings(), clock, pool), [&](std::exception_ptr) { done = true; });
  korvane::testing::run_until_idle(io);
  clock->advance(std::chrono::seconds(19));
  korvane::testing::run_until_idle(io);
  // After 19 virtual seconds, nothing has been requested yet.
  EXPECT_TRUE(service_->requests().empty());
  clock->advance(std::chrono::seconds(1));
  // Asio needs restart() before run() once the context has stopped, and run() then drives the pass
  // to completion.
  io.restart();
  io.run();
  EXPECT_TRUE(done);

  // Only the installed pack remains, with no .part file left behind.
  EXPECT_EQ(names_in(folder_.path()), std::vector<std::string>{"world-overview-2025-06.pmtiles"});
  EXPECT_EQ(log_.count({"INFO", "downloading world overview pack", "build=\"2025-06\""}), 1u);
  EXPECT_EQ(log_.count({"INFO", "world overview pack installed; the map draws it from the next launch"}), 1u);
  const auto requests = service_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().header_values("User-Agent"), std::vector<std::string>{"Korvane/" KORVANE_PROJECT_VERSION});
  for (const auto& asked : requests) {
    // The pack is asked for without content encoding, so its bytes are the ones the digest covers.
    if (asked.target == "/pack.pmtiles")
      EXPECT_EQ(asked.header_values("accept-encoding"), std::vector<std::string>{"identity"}) << "its digest is checked";
  }

  // Already current: no pack request.
  log_.clear();
  run_once();
  // The count stays at one because the second pass made no pack request.
  EXPECT_EQ(pack_requests(), 1u);
  EXPECT_EQ(log_.count({"DEBUG", "world overview pack is current", "build=\"2025-06\""}), 1u);
}

TEST_F(OverviewUpdater, RefusesWhatTheManifestDoesNotVouchFor) {
  const struct {
    std::string build;
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> bytes;
    std::string body;
    std::string reason;
    std::size_t pack_requests;
  } cases[] = {
      {"1", {}, kMaxOverviewBytes + 1, pack_, "manifest says 67108865 bytes, over the limit", 0},
      {std::string(33, 'a'), {}, {}, pack_, "manifest names an unusable build " + std::string(33, 'a'), 0},
      {"", {}, {}, pack_, "manifest names an unusable build ", 0},
      {"2025-Jun", {}, {}, pack_, "manifest names an unusable build 2025-Jun", 0},
      {"1", std::string(64, '0'), {}, pack_, "checksum does not match the manifest", 1},
      {"1", {}, pack_.size() + 1, pack_, std::to_string(pack_.size()) + " bytes arrived, the manifest says " +
                                              std::to_string(pack_.size() + 1), 1},
      {"1", {}, pack_.size() - 1, pack_, "more than " + std::to_string(pack_.size() - 1) + " bytes arrived", 1},
      {"1", {}, {}, std::string(300, 'x'), "the download is not a readable PMTiles archive", 1},
  };
  for (const auto& c : cases) {
    service_ = std::make_unique<HttpStandIn>();  // a stand-in of its own for each case
    log_.clear();
    serve(c.build, c.body, c.sha256 ? c.sha256 : std::optional(sha256_hex(c.body)), c.bytes);
    run_once();
    EXPECT_EQ(not_updated(c.reason), c.reason);
    EXPECT_EQ(pack_requests(), c.pack_requests) << c.reason;
    EXPECT_TRUE(names_in(folder_.path()).empty()) << c.reason;  // no part file, no pack
  }
}

TEST_F(OverviewUpdater, AcceptsUpperCaseChecksumAndLargestSize) {
  std::string sha = sha256_hex(pack_);
  std::ranges::transform(sha, sha.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // A checksum in upper-case hex is accepted.
  serve("7", pack_, sha);
  run_once();
  EXPECT_EQ(names_in(folder_.path()), std::vector<std::string>{"world-overview-7.pmtiles"});

  // A size of exactly kMaxOverviewBytes is accepted, and that limit is 67108864.
  const auto parsed = parse_manifest(manifest("x", "u", "s", kMaxOverviewBytes));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->bytes, 67108864u);
  // A four-element array in field order is accepted.
  EXPECT_TRUE(parse_manifest(R"(["x","u","s",1])"));
  // A duplicated key, a fractional byte count and a missing field are each refused.
  EXPECT_FALSE(parse_manifest(R"({"build":"x","build":"y","url":"u","sha256":"s","bytes":1})"));
  EXPECT_FALSE(parse_manifest(R"({"build":"x","url":"u","sha256":"s","bytes":1.5})"));
  EXPECT_FALSE(parse_manifest(R"({"build":"x","url":"u","sha256":"s"})"));
}

TEST_F(OverviewUpdater, ManifestFailuresAreReasons) {
  service_->route("GET", "/overview/manifest.json", ScriptedResponse{404, {}, "gone"});
  run_once();
  EXPECT_EQ(not_updated("manifest: HTTP status 404"), "manifest: HTTP status 404");

  Environment env;
  // An empty variable gives an empty URL rather than none. A pass with it fails with a "manifest:
  // " reason.
  env.set("KORVANE_OVERVIEW_MANIFEST", "");
  ASSERT_EQ(overview_manifest_url(), "");
  log_.clear();
  update_overview_once({.packs_folder = folder_.path(), .manifest_url = overview_manifest_url()});
  EXPECT_EQ(not_updated("manifest: "), "manifest: ");
  env.unset("KORVANE_OVERVIEW_MANIFEST");
  // Unset, the URL is none only in builds with no download_url.
  if (base::build_config::download_url.empty()) EXPECT_EQ(overview_manifest_url(), std::nullopt);
}

TEST_F(OverviewUpdater, RepairsATornInstallInsteadOfServingIt) {
  // The installed file is one byte short of the pack.
  write_file(folder_ / "world-overview-2025-06.pmtiles", pack_.substr(0, pack_.size() - 1));
  serve("2025-06", pack_);
  run_once();
  // The damaged install is downloaded again instead of being reported as current, and it ends at
  // full size.
  EXPECT_EQ(log_.count({"WARN", "installed world overview pack is damaged"}), 1u);
  EXPECT_EQ(fs::file_size(folder_ / "world-overview-2025-06.pmtiles"), pack_.size());
  EXPECT_EQ(pack_requests(), 1u);
}

TEST_F(OverviewUpdater, LeavesABuildAnotherInstanceIsDownloading) {
  serve("2025-06", pack_);
  const auto part = folder_ / "world-overview-2025-06.part";
  write_file(part, "their bytes");
  // An exclusive non-blocking flock on the .part file stands for another process's download.
  const int fd = ::open(part.c_str(), O_RDWR);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  run_once();
  EXPECT_EQ(not_updated("another instance is downloading this build"), "another instance is downloading this build");
  EXPECT_EQ(pack_requests(), 0u);
  // Its 11 bytes, "their bytes", are left untouched.
  EXPECT_EQ(fs::file_size(part), 11u);
  ::close(fd);

  run_once();  // the lock is gone: a leftover part file is simply overwritten
  EXPECT_EQ(names_in(folder_.path()), std::vector<std::string>{"world-overview-2025-06.pmtiles"});
}

TEST_F(OverviewUpdater, PrunesBuildsOlderThanTheInstalledOne) {
  // The nine files mix valid build names with a .part file, a capitalised prefix, an empty build,
  // a build with "_" and an upper-case extension.
  for (const char* name : {"world-overview-2024-12.pmtiles", "world-overview-2025-06.pmtiles",
                           "world-overview-9.pmtiles", "world-overview-10.pmtiles", "world-overview-2025-06.part",
                           "World-overview-1.pmtiles", "world-overview-.pmtiles", "world-overview-2_0.pmtiles",
                           "world-overview-3.PMTILES"})
    write_pack(folder_ / name);
  // No manifest URL is given, so the pass only prunes and logs that updates are not configured.
  update_overview_once({.packs_folder = folder_.path()});
  // 2024-12, 9 and 10 are removed as older than the installed 2025-06. The other names are not
  // treated as installed builds and stay.
  EXPECT_EQ(names_in(folder_.path()),
            (std::vector<std::string>{"World-overview-1.pmtiles", "world-overview-.pmtiles", "world-overview-2025-06.part",
                                      "world-overview-2025-06.pmtiles", "world-overview-2_0.pmtiles",
                                      "world-overview-3.PMTILES"}));
  EXPECT_EQ(log_.count({"INFO", "older world overview pack removed"}), 3u);
  EXPECT_EQ(log_.count({"INFO", "world overview updates are not configured"}), 1u);
}

}  // namespace
}  // namespace korvane::app::map
