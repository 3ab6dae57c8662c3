// A phone without its developer services, end to end: the disk image is downloaded from the
// loopback download service (signed index, HTTPS locations), cached, personalised through the
// loopback signing service, uploaded and mounted; then the session is ready and locations reach
// the phone. Later sessions use the cache, or an imported folder, and download nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/ddi/ddi_cache.hpp"
#include "app/ddi/ddi_download.hpp"
#include "base/crypto/digest.hpp"
#include "plist/xml.hpp"
#include "support/ddi_fixture.hpp"
#include "support/http_standin.hpp"
#include "support/minisign_signer.hpp"
#include "support/tls_relay.hpp"
#include "wire_rig.hpp"

namespace korvane::testing {
namespace {

namespace fs = std::filesystem;
namespace link = core::session::link;

bool is_ready(const SessionState& state) { return std::holds_alternative<link::Ready>(state.link); }

// Lowercase hex SHA-256, in the form the index's sha256 field uses for each file.
std::string sha256_text(const std::string& bytes) {
  return base::crypto::hex_lower(
      base::crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

const plist::Data kTicket = {0x30, 0x82, 0x54, 0x49, 0x43, 0x4B, 0x45, 0x54};

// The services around the phone: download (index over HTTP, builds behind HTTPS), signing,
// and the application's settings that a successful download refreshes.
struct DdiWorld {
  TempFolder data{"ddi-wire"};
  // Two threads, shared by every Download this world creates.
  asio::thread_pool pool{2};
  HttpStandIn downloads;
  TlsRelay relay{downloads.port()};
  HttpStandIn signing;
  MinisignSigner signer;
  DdiFixture fixture;
  std::mutex mutex;
  std::vector<std::string> progress;
  // Written by the Download callbacks, and read through settings_folders under mutex.
  std::vector<fs::path> folders;  // the settings' disk-image folders

  DdiWorld() {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    // Each file is served under /builds/21E219/ and listed in the index with its hash and size, so
    // the listing matches the bytes that are served.
    for (const auto& [path, body] : {std::pair<std::string, std::string>{"Restore/BuildManifest.plist", fixture.manifest_bytes()},
                                     {"Restore/" + fixture.image_path, fixture.image},
                                     {"Restore/" + fixture.trust_cache_path, fixture.trust_cache}}) {
      downloads.route("GET", "/builds/21E219/" + path, ScriptedResponse{200, {}, body});
      files.push_back({{"path", path}, {"sha256", sha256_text(body)}, {"size", body.size()}});
    }
    const nlohmann::ordered_json index = {
        {"schema", 1},
        {"builds", {{{"build", "21E219"}, {"locations", {relay.url("/builds/21E219/")}}, {"files", files}}}}};
    // The index is served inside the signer's envelope, and each Download is given the matching
    // public key.
    downloads.route("GET", "/ddi/index.json", ScriptedResponse{200, {}, signer.envelope(index.dump())});
    // Every signing POST answers status 0 with a plist dictionary whose ApImg4Ticket is kTicket.
    signing.route("POST", "/TSS/controller",
                  ScriptedResponse{200, {}, "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" +
                                                *plist::write_xml(plist::Value(plist::Dictionary{{"ApImg4Ticket", kTicket}}))});
    ::setenv("KORVANE_TSS_URL", signing.url("/").c_str(), 1);
  }
  // Unset so that later tests do not inherit this world's signing address.
  ~DdiWorld() { ::unsetenv("KORVANE_TSS_URL"); }

  std::shared_ptr<app::ddi::Download> download(bool configured) {
    app::ddi::DownloadSettings settings;
    // With configured false the service address is empty, so only a local folder can supply the
    // image.
    settings.service_url = configured ? downloads.url("/") : "";
    settings.public_key = signer.public_key_text();
    settings.data_dir = data.path();
    settings.user_agent = "Korvane/test";
    settings.ca_file = relay.ca_file().string();
    return std::make_shared<app::ddi::Download>(
        std::move(settings), pool,
        [this](std::optional<std::uint8_t> p) {
          std::lock_guard lock(mutex);
          progress.push_back(p ? std::to_string(*p) : "null");
        },
        [this](std::vector<fs::path> refreshed) {
          std::lock_guard lock(mutex);
          folders = std::move(refreshed);
        });
  }
  std::vector<fs::path> settings_folders() {
    std::lock_guard lock(mutex);
    return folders;
  }
  std::size_t download_requests() const {
    std::size_t n = 0;
    // Counts file fetches only; the index request is under /ddi/ and is not counted.
    for (const auto& request : downloads.requests()) n += request.target.starts_with("/builds/");
    return n;
  }
};

WireRig::Options phone_without_developer_services(std::vector<fs::path> folders, std::shared_ptr<core::pipeline::DdiSource> source) {
  WireRig::Options options;
  // Without listed instruments the phone lacks developer services, so the session must obtain and
  // mount an image.
  options.adjust_phone = [](phonesim::PhoneConfig& phone) { phone.tunnel.list_instruments = false; };
  options.session.image_folders = std::move(folders);
  options.session.image_source = std::move(source);
  return options;
}

void expect_location_reaches_the_phone(WireRig& rig) {
  // The result is nested: the outer optional says an answer came, and the inner one says the phone
  // accepted it.
  auto answer = rig.request([](SessionHandle& handle) { return handle.set_location({47.3769, 8.5417}); });
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->has_value()) << core::device::describe_device_error(answer->error());
  // wait_for_recorded returns the count reached, which must be exactly one.
  ASSERT_EQ(rig.wait_for_recorded(1), 1u);
  EXPECT_EQ(rig.recorded()[0].latitude, 47.3769);
}

TEST(DdiSessionWire, DownloadCacheSigningAndMountThenTheCacheThenAnImportedFolder) {
  DdiWorld world;

  // 1. Nothing local: verified download, cache, signing, upload and mount.
  {
    WireRig rig(phone_without_developer_services({}, world.download(true)));
    const auto state = rig.wait_for(is_ready, std::chrono::seconds(60));
    ASSERT_TRUE(is_ready(state)) << rig.link_failures().size();
    const auto mounts = rig.simulator().image_mounts(rig.phone().udid);
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].signature, kTicket);
    EXPECT_EQ(mounts[0].image_size, world.fixture.image.size());
    EXPECT_EQ(world.signing.requests().size(), 1u);
    expect_location_reaches_the_phone(rig);
  }
  // Three file fetches: manifest, image and trust cache, each once.
  EXPECT_EQ(world.download_requests(), 3u);
  const auto cached = world.settings_folders();
  ASSERT_EQ(cached.size(), 1u);
  // The cached build is a single folder directly under the data folder's ddi directory.
  EXPECT_EQ(cached[0].parent_path(), world.data.path() / "ddi");
  ASSERT_GE(world.progress.size(), 3u);
  EXPECT_EQ(world.progress.front(), "0");
  EXPECT_EQ(world.progress[world.progress.size() - 2], "100");
  EXPECT_EQ(world.progress.back(), "null");

  // 2. A second session finds the cached build through the settings and downloads nothing.
  {
    WireRig rig(phone_without_developer_services(cached, world.download(true)));
    ASSERT_TRUE(is_ready(rig.wait_for(is_ready, std::chrono::seconds(60))));
    EXPECT_EQ(rig.simulator().image_mounts(rig.phone().udid).size(), 1u);
    expect_location_reaches_the_phone(rig);
  }
  // The second session passes the cached folder and fetches no file.
  EXPECT_EQ(world.download_requests(), 3u);
  EXPECT_EQ(world.downloads.requests().size(), 4u);  // the index once, the three files once

  // 3. An imported folder serves a third, with no download address at all.
  TempFolder elsewhere("ddi-wire-import");
  DdiFixture other = world.fixture;
  // A copy with a 5000-byte image, so a mounted size of 5000 shows that the imported folder was
  // used rather than the cache.
  other.image = std::string(5000, 'J');
  const auto imported = app::ddi::adopt_ddi_folder(other.write(elsewhere.path() / "picked"), elsewhere.path() / "ddi");
  ASSERT_TRUE(imported);
  {
    WireRig rig(phone_without_developer_services({*imported}, world.download(false)));
    ASSERT_TRUE(is_ready(rig.wait_for(is_ready, std::chrono::seconds(60))));
    const auto mounts = rig.simulator().image_mounts(rig.phone().udid);
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].image_size, 5000u);
    expect_location_reaches_the_phone(rig);
  }
  // The third session makes no request at all, not even for the index.
  EXPECT_EQ(world.downloads.requests().size(), 4u);
}

}  // namespace
}  // namespace korvane::testing
