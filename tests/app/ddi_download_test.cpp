/*
 * Tests the two download layers for developer disk images. download_ddi_build fetches one listed
 * build from a location, checks the size and SHA-256 of each file in a staging folder, and moves
 * the result into the cache. Download reads a signed index, tries the build's locations in order,
 * and reuses the cache. It also shares one transfer among concurrent callers and reports optional
 * percentages and refreshed folder lists. ServedBuild turns the fixture image into a listed Build
 * plus the routes that serve it. BuildRun and DownloadRig each run one of the layers on an
 * io_context and a thread pool, recording callbacks under a mutex.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "app/ddi/build_download.hpp"
#include "app/ddi/ddi_cache.hpp"
#include "app/ddi/ddi_download.hpp"
#include "base/crypto/digest.hpp"
#include "support/ddi_fixture.hpp"
#include "support/http_standin.hpp"
#include "support/minisign_signer.hpp"
#include "support/tls_relay.hpp"

namespace korvane::app::ddi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::device::DeviceError;
using korvane::testing::DdiFixture;
using korvane::testing::HttpStandIn;
using korvane::testing::ScriptedResponse;
using korvane::testing::TempFolder;

// Hashes the string's raw bytes and renders the digest as lower-case hex, the form the index
// lists.
std::string sha256_text(const std::string& bytes) {
  return base::crypto::hex_lower(
      base::crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// Download failures and rejections carry a reason text. Any other error falls back to its code, so
// assertion messages always show something.
std::string reason_of(const DeviceError& error) {
  if (const auto* f = std::get_if<core::device::DdiDownloadFailed>(&error.value)) return f->reason;
  if (const auto* r = std::get_if<core::device::DdiDownloadRejected>(&error.value)) return r->reason;
  return std::string(error.code());
}

// The files of the fixture image as a build of the index, served by a stand-in under /b1/.
struct ServedBuild {
  DdiFixture fixture;
  Build build;
  std::map<std::string, std::string> bodies;

  // Lists three files: the manifest, the image and the trust cache. Each is listed with the digest
  // and byte count of the exact body that serve() will return.
  ServedBuild() {
    build.build = "21E219";
    for (const auto& [path, body] :
         {std::pair<std::string, std::string>{"Restore/BuildManifest.plist", fixture.manifest_bytes()},
          std::pair{"Restore/" + fixture.image_path, fixture.image},
          std::pair{"Restore/" + fixture.trust_cache_path, fixture.trust_cache}}) {
      build.files.push_back(Listed{path, sha256_text(body), body.size()});
      bodies[path] = body;
    }
  }
  // Every body is routed under folder + listed path, wrapped by compressing, so a location URL
  // ending in the folder resolves each listed file.
  void serve(HttpStandIn& server, const std::string& folder = "/b1/") const {
    for (const auto& [path, body] : bodies) server.route("GET", folder + path, korvane::testing::compressing(body));
  }
  // ordered_json keeps schema before builds and build, locations, files in that order, giving one
  // build with the given locations.
  std::string index_json(const std::vector<std::string>& locations) const {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const Listed& f : build.files) files.push_back({{"path", f.path}, {"sha256", f.sha256}, {"size", f.size}});
    return nlohmann::ordered_json{{"schema", 1}, {"builds", {{{"build", build.build}, {"locations", locations}, {"files", files}}}}}
        .dump();
  }
};

// Runs one build download on a small pool and records the percentages.
struct BuildRun {
  // The staging folder ddi-download and the cache folder ddi both live under this temp folder.
  TempFolder temp{"build-download"};
  // Outlives the pool: a pool thread that hands a coroutine its answer may still be inside that
  // post (waking the context) when the coroutine has already ended.
  asio::io_context io;
  asio::thread_pool pool{2};
  std::mutex mutex;
  std::vector<int> percents;
  // The 1 s idle timeout is shorter than the 3 s pauses in the stall cases, so those transfers
  // give up with "nothing for 1 seconds".
  base::http::Client client = base::http::ClientBuilder().connect_timeout(2s).idle_timeout(1s).build();

  // restart() lets the same io_context run again after an earlier run() returned. run() returns
  // once the spawned coroutine and its work are done, so future.get() yields the result without
  // waiting.
  std::expected<fs::path, DeviceError> run(const std::string& location, const Build& build) {
    io.restart();
    auto future = asio::co_spawn(
        io,
        download_ddi_build(location, temp.path() / "ddi-download", temp.path() / "ddi",
                           [this](std::uint8_t p) {
                             // The progress callback can be invoked from pool threads as well as
                             // the io thread, so pushes are serialized.
                             std::lock_guard lock(mutex);
                             percents.push_back(p);
                           },
                           client, build, pool),
        asio::use_future);
    io.run();
    return future.get();
  }
  // Passing an error_code keeps is_empty from throwing on a missing folder. In that case it
  // returns false and the exists check decides, so both "missing" and "empty" count as clean.
  bool staging_empty() const {
    std::error_code ignored;
    return fs::is_empty(temp.path() / "ddi-download", ignored) || !fs::exists(temp.path() / "ddi-download");
  }
};

TEST(BuildDownload, FetchesChecksAndCachesTheBuildReportingRisingProgress) {
  HttpStandIn server;
  ServedBuild served;
  // The first listed digest is upper-cased, so the download must compare digests without regard to
  // case.
  served.build.files[0].sha256 = [&] {  // the listed digest may be upper case
    std::string upper = served.build.files[0].sha256;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }();
  served.serve(server);
  BuildRun r;
  auto cached = r.run(server.url("/b1/"), served.build);
  ASSERT_TRUE(cached) << reason_of(cached.error());
  EXPECT_EQ(cached->parent_path(), r.temp.path() / "ddi");
  EXPECT_TRUE(core::ddi::read_ddi_build(*cached));
  ASSERT_GE(r.percents.size(), 2u);
  EXPECT_EQ(r.percents.front(), 0);
  EXPECT_EQ(r.percents.back(), 100);
  // Sorted with no equal neighbours means the percentages strictly rise; for example 0, 37, 100
  // passes but 0, 37, 37, 100 fails.
  EXPECT_TRUE(std::is_sorted(r.percents.begin(), r.percents.end()));
  EXPECT_EQ(std::adjacent_find(r.percents.begin(), r.percents.end()), r.percents.end());  // only changes
  // A successful run moves everything out of staging.
  EXPECT_TRUE(r.staging_empty());
}

TEST(BuildDownload, FaultsOfTheServerAreFailedOrRejected) {
  struct Case {
    const char* name;
    std::function<void(ServedBuild&, HttpStandIn&)> arrange;
    const char* kind;
    std::string reason;  // "{url}" stands for the image's address
  };
  // The reasons show the image listed at 70000 bytes. Each case replaces only the image route, so
  // the manifest and trust cache still serve correctly.
  const std::vector<Case> cases = {
      {"not found", [](ServedBuild& s, HttpStandIn& h) { h.route("GET", "/b1/Restore/" + s.fixture.image_path, ScriptedResponse{404}); },
       "ddi_download_failed", "{url}: HTTP 404 Not Found"},
      {"wrong announced size",
       [](ServedBuild& s, HttpStandIn& h) { h.route("GET", "/b1/Restore/" + s.fixture.image_path, ScriptedResponse{200, {}, "short"}); },
       "ddi_download_rejected", "{url}: 5 bytes on offer, 70000 listed"},
      {"wrong hash",
       [](ServedBuild& s, HttpStandIn& h) {
         h.route("GET", "/b1/Restore/" + s.fixture.image_path, ScriptedResponse{200, {}, std::string(70000, 'X')});
       },
       "ddi_download_rejected", "{url}: SHA-256 " + sha256_text(std::string(70000, 'X')) + ", listed "},
      {"closes early without a length",
       [](ServedBuild& s, HttpStandIn& h) {
         // Without a declared length the size cannot be checked from the head, so the shortfall is
         // found only when the body ends.
         ScriptedResponse r{200, {}, std::string(100, 'I')};
         r.declare_length = false;
         h.route("GET", "/b1/Restore/" + s.fixture.image_path, r);
       },
       "ddi_download_rejected", "{url}: 100 bytes arrived, 70000 listed"},
      {"sends more than listed without a length",
       [](ServedBuild& s, HttpStandIn& h) {
         // With no length announced, the download must stop once more than the listed size
         // arrives; 80000 exceeds the 70000 listed.
         ScriptedResponse r{200, {}, std::string(80000, 'I')};
         r.declare_length = false;
         h.route("GET", "/b1/Restore/" + s.fixture.image_path, r);
       },
       "ddi_download_rejected", "{url}: more than the 70000 bytes listed"},
      {"truncated body",
       [](ServedBuild& s, HttpStandIn& h) {
         // The connection drops after 1000 bytes, a transport failure rather than a rejection, so
         // the reason after the URL is left unchecked.
         ScriptedResponse r{200, {}, s.fixture.image};
         r.abort_after_bytes = 1000;
         h.route("GET", "/b1/Restore/" + s.fixture.image_path, r);
       },
       "ddi_download_failed", "{url}: "},
      {"stalls mid-body",
       [](ServedBuild& s, HttpStandIn& h) {
         // A 3 s pause mid-body is longer than the client's 1 s idle timeout.
         ScriptedResponse r{200, {}, s.fixture.image};
         r.pause_at_byte = 1000;
         r.pause = 3s;
         h.route("GET", "/b1/Restore/" + s.fixture.image_path, r);
       },
       "ddi_download_failed", "{url}: nothing for 1 seconds"},
      {"stalls before the head",
       [](ServedBuild& s, HttpStandIn& h) {
         // The same timeout applies while waiting for the response head.
         ScriptedResponse r{200, {}, s.fixture.image};
         r.delay = 3s;
         h.route("GET", "/b1/Restore/" + s.fixture.image_path, r);
       },
       "ddi_download_failed", "{url}: nothing for 1 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpStandIn server;
    ServedBuild served;
    served.serve(server);
    c.arrange(served, server);
    BuildRun r;
    auto result = r.run(server.url("/b1/"), served.build);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), c.kind);
    std::string expected = c.reason;
    // The first five characters, "{url}", are replaced with the full image address. For example,
    // "{url}: HTTP 404 Not Found" becomes "<server>/b1/Restore/<image path>: HTTP 404 Not Found".
    expected.replace(0, 5, server.url("/b1/Restore/" + served.fixture.image_path));
    // Only a prefix is compared because the tail holds variable text, such as the listed digest or
    // the transport error.
    EXPECT_TRUE(reason_of(result.error()).starts_with(expected)) << reason_of(result.error());
    // A failed build leaves staging empty and never creates the cache folder.
    EXPECT_TRUE(r.staging_empty());
    EXPECT_FALSE(fs::exists(r.temp.path() / "ddi"));
  }
}

TEST(BuildDownload, PathsOutsideTheBuildAreRefusedBeforeAnyRequest) {
  for (const char* path : {"../escape", "/abs", "C:\\x"}) {
    SCOPED_TRACE(path);
    HttpStandIn server;
    // The build has no locations and one file whose path escapes the build. The path check fails
    // before any transfer, so the digest and size are never compared.
    Build build{"b", {}, {Listed{path, std::string(64, '0'), 1}}};
    BuildRun r;
    auto result = r.run(server.url("/b1/"), build);
    ASSERT_FALSE(result);
    EXPECT_EQ(reason_of(result.error()), std::string("index names a path outside its build: ") + path);
    // No request reached the server at all.
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(BuildDownload, SameListedPathTwiceFailsTheSecondCreation) {
  HttpStandIn server;
  ServedBuild served;
  served.serve(server);
  // A copy of the manifest entry is inserted second, so the same staging file is created twice and
  // the second creation fails with the system's "File exists" text.
  served.build.files.insert(served.build.files.begin() + 1, served.build.files[0]);
  BuildRun r;
  auto result = r.run(server.url("/b1/"), served.build);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code(), "ddi_download_failed");
  EXPECT_NE(reason_of(result.error()).find("BuildManifest.plist: File exists"), std::string::npos) << reason_of(result.error());
}

// The download source: index, location order, cache, progress events, one fetch at a time.
struct DownloadRig {
  TempFolder temp{"download"};
  // Outlives the pool: a pool thread that hands a coroutine its answer may still be inside that
  // post (waking the context) when the coroutine has already ended.
  asio::io_context io;
  asio::thread_pool pool{4};
  HttpStandIn server;
  // Build locations are https addresses on this TLS relay, which forwards to the same server. The
  // index is fetched from the server's own URL.
  korvane::testing::TlsRelay relay{server.port()};
  korvane::testing::MinisignSigner signer;
  ServedBuild served;
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::vector<fs::path>> refreshed;
  std::shared_ptr<Download> download;

  // Passing false leaves service_url empty, which exercises the cache-only path.
  explicit DownloadRig(bool configured = true) {
    DownloadSettings settings;
    settings.service_url = configured ? server.url("/") : "";
    settings.public_key = signer.public_key_text();
    settings.data_dir = temp.path();
    settings.user_agent = "Korvane/test";
    // The client is given the relay's CA file so it accepts the relay's certificate.
    settings.ca_file = relay.ca_file().string();
    settings.connect_timeout = 2s;
    settings.silence = 1s;
    download = std::make_shared<Download>(
        std::move(settings), pool,
        [this](std::optional<std::uint8_t> p) {
          std::lock_guard lock(mutex);
          events.push_back(p ? std::to_string(*p) : "null");
        },
        [this](std::vector<fs::path> folders) {
          std::lock_guard lock(mutex);
          refreshed.push_back(std::move(folders));
        });
  }
  void publish_index(const std::vector<std::string>& locations) {
    // The index is served wrapped in a signed envelope from the rig's signer, whose public key the
    // Download was given.
    server.route("GET", "/ddi/index.json", ScriptedResponse{200, {}, signer.envelope(served.index_json(locations))});
  }
  // Spawns the given number of fetches on one io_context and runs it on two threads, so the
  // fetches overlap. Joining both threads waits until every coroutine has finished, and the
  // results come back in spawn order.
  std::vector<core::pipeline::DeviceResult<fs::path>> fetch(int times = 1) {
    io.restart();
    std::vector<std::future<core::pipeline::DeviceResult<fs::path>>> futures;
    for (int i = 0; i < times; ++i) futures.push_back(asio::co_spawn(io, download->fetch(), asio::use_future));
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    for (auto& t : threads) t.join();
    std::vector<core::pipeline::DeviceResult<fs::path>> results;
    for (auto& f : futures) results.push_back(f.get());
    return results;
  }
  std::size_t requests_for(std::string_view prefix) const {
    std::size_t n = 0;
    // The bool from starts_with adds 0 or 1 to the count.
    for (const auto& request : server.requests()) n += request.target.starts_with(prefix);
    return n;
  }
};

TEST(DdiDownload, TwoConcurrentFetchesMakeOneDownloadAndBothGetTheCachedFolder) {
  DownloadRig rig;
  rig.served.serve(rig.server);
  rig.publish_index({rig.relay.url("/b1/")});
  auto results = rig.fetch(2);
  ASSERT_TRUE(results[0]) << reason_of(results[0].error());
  ASSERT_TRUE(results[1]) << reason_of(results[1].error());
  EXPECT_EQ(*results[0], *results[1]);
  EXPECT_EQ(results[0]->parent_path(), rig.temp.path() / "ddi");
  // One index request and three build requests, one per listed file, show that the second fetch
  // shared the first's transfer.
  EXPECT_EQ(rig.requests_for("/ddi/index.json"), 1u);
  EXPECT_EQ(rig.requests_for("/b1/"), 3u);
  // The first fetch reports 0 … 100 then null; the second only its null.
  ASSERT_GE(rig.events.size(), 4u);
  EXPECT_EQ(rig.events.front(), "0");
  EXPECT_EQ(rig.events[rig.events.size() - 3], "100");
  EXPECT_EQ(rig.events[rig.events.size() - 2], "null");
  EXPECT_EQ(rig.events.back(), "null");
  // Each of the two fetches leads to one refresh, and the last refresh lists only the cached
  // folder.
  EXPECT_EQ(rig.refreshed.size(), 2u);
  EXPECT_EQ(rig.refreshed.back(), std::vector<fs::path>{*results[0]});
  // Staging may be removed or left empty, but it must hold nothing.
  EXPECT_FALSE(fs::exists(rig.temp.path() / "ddi-download") && !fs::is_empty(rig.temp.path() / "ddi-download"));
}

TEST(DdiDownload, KeepsTheFirstRejectionWhileLaterLocationsAreTried) {
  DownloadRig rig;
  rig.served.serve(rig.server, "/good/");
  // Under /bad/ the manifest and trust cache are served unchanged. The image is exactly the listed
  // 70000 bytes but of the wrong content, so only its digest fails.
  rig.server.route("GET", "/bad/Restore/" + rig.served.fixture.image_path, ScriptedResponse{200, {}, std::string(70000, 'X')});
  for (const auto& [path, body] : rig.served.bodies) {
    if (!path.ends_with(".dmg")) rig.server.route("GET", "/bad/" + path, ScriptedResponse{200, {}, body});
  }
  // A digest mismatch, then a 404: the rejection is the outcome.
  rig.publish_index({rig.relay.url("/bad/"), rig.relay.url("/missing/")});
  auto failed = rig.fetch();
  ASSERT_FALSE(failed[0]);
  EXPECT_EQ(failed[0].error().code(), "ddi_download_rejected");
  EXPECT_NE(reason_of(failed[0].error()).find("SHA-256"), std::string::npos);
  EXPECT_EQ(rig.events.back(), "null");
  EXPECT_EQ(std::count(rig.events.begin(), rig.events.end(), "0"), 2);  // each location starts at 0

  // Two failures of transfer: the last is the outcome; a later good location wins.
  rig.publish_index({rig.relay.url("/missing/"), rig.relay.url("/gone/"), rig.relay.url("/good/")});
  auto good = rig.fetch();
  ASSERT_TRUE(good[0]) << reason_of(good[0].error());
  rig.publish_index({rig.relay.url("/missing/"), rig.relay.url("/gone/")});
  // The previous fetch cached a build, so the cache is removed to force the next fetch to try the
  // locations again.
  fs::remove_all(rig.temp.path() / "ddi");
  auto both = rig.fetch();
  ASSERT_FALSE(both[0]);
  // The manifest is the first listed file, so each missing location fails on it, and the reason
  // names the last location tried.
  EXPECT_EQ(reason_of(both[0].error()), rig.relay.url("/gone/") + "Restore/BuildManifest.plist: HTTP 404 Not Found");
}

TEST(DdiDownload, IndexFaultsEndTheFetchWithoutTryingABuild) {
  struct Case {
    const char* name;
    std::function<void(DownloadRig&)> arrange;
    const char* kind;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"server error", [](DownloadRig& r) { r.server.route("GET", "/ddi/index.json", ScriptedResponse{500}); },
       "ddi_download_failed", "{index}: HTTP 500 Internal Server Error"},
      {"announced too long",
       [](DownloadRig& r) {
         // One byte over the 1048576-byte limit for the index, announced by its length.
         r.server.route("GET", "/ddi/index.json", ScriptedResponse{200, {}, std::string(1048577, ' ')});
       },
       "ddi_download_rejected", "{index}: larger than 1048576 bytes"},
      {"too long without a length",
       [](DownloadRig& r) {
         ScriptedResponse response{200, {}, std::string(1048577, ' ')};
         response.declare_length = false;
         r.server.route("GET", "/ddi/index.json", response);
       },
       "ddi_download_rejected", "{index}: larger than 1048576 bytes"},
      {"silent server",
       [](DownloadRig& r) {
         // The 3 s delay exceeds the 1 s silence setting, so the index request times out.
         ScriptedResponse response{200, {}, "{}"};
         response.delay = 3s;
         r.server.route("GET", "/ddi/index.json", response);
       },
       "ddi_download_failed", "{index}: "},
      {"signed by another key",
       [](DownloadRig& r) {
         // A second signer produces a valid envelope under a key the Download was not given.
         korvane::testing::MinisignSigner other;
         r.server.route("GET", "/ddi/index.json",
                        ScriptedResponse{200, {}, other.envelope(r.served.index_json({r.relay.url("/b1/")}))});
       },
       "ddi_download_rejected", "index signature: the signature was made with another key"},
      {"no build with a location", [](DownloadRig& r) { r.publish_index({}); }, "ddi_download_rejected",
       "the index lists no build with a location"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadRig rig;
    c.arrange(rig);
    auto result = rig.fetch();
    ASSERT_FALSE(result[0]);
    EXPECT_EQ(result[0].error().code(), c.kind);
    std::string expected = c.reason;
    // "{index}" is seven characters; it is replaced with the index address only in the cases whose
    // reason starts with it.
    if (expected.starts_with("{index}")) expected.replace(0, 7, rig.server.url("/ddi/index.json"));
    EXPECT_TRUE(reason_of(result[0].error()).starts_with(expected)) << reason_of(result[0].error());
    EXPECT_EQ(rig.requests_for("/b1/"), 0u);
    // A fetch that ends at the index emits only its closing null, with no percentage.
    EXPECT_EQ(rig.events, std::vector<std::string>{"null"});
  }
}

TEST(DdiDownload, WithoutAServiceAddressACachedBuildStillServesAndNothingIsRequested) {
  DownloadRig rig(false);
  auto missing = rig.fetch();
  ASSERT_FALSE(missing[0]);
  EXPECT_EQ(missing[0].error().code(), "ddi_download_failed");
  EXPECT_NE(reason_of(missing[0].error()).find("import a developer disk image folder"), std::string::npos);

  // The fixture folder is adopted straight into the cache, just as a folder import would be, so no
  // download is involved.
  auto adopted = adopt_ddi_folder(rig.served.fixture.write(rig.temp.path() / "picked"), rig.temp.path() / "ddi");
  ASSERT_TRUE(adopted);
  auto hit = rig.fetch();
  ASSERT_TRUE(hit[0]);
  EXPECT_EQ(*hit[0], *adopted);
  EXPECT_TRUE(rig.server.requests().empty());
  // Each fetch, failing or served from cache, emits only its closing null.
  EXPECT_EQ(rig.events, (std::vector<std::string>{"null", "null"}));
}

}  // namespace
}  // namespace korvane::app::ddi
