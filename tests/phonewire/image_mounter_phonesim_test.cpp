// Personalised mounting end to end against the simulated phone's image mounter, with the
// signing exchange captured (or served by a loopback signing service).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/crypto/digest.hpp"
#include "phonesim/simulator.hpp"
#include "phonewire/services/image_mounter.hpp"
#include "phonewire/services/image_mounter_connect.hpp"
#include "phonewire/tss.hpp"
#include "phonewire/usbmuxd/provider.hpp"
#include "plist/plist.hpp"
#include "support/ddi_fixture.hpp"
#include "support/http_standin.hpp"

namespace phonewire {
namespace {

using namespace std::chrono_literals;
using Kind = PhonewireError::Kind;

template <typename T>
T run(asio::awaitable<T> operation) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(operation), [&](std::exception_ptr error, T value) {
    if (error) std::rethrow_exception(error);
    result.emplace(std::move(value));
  });
  io.run();
  return std::move(*result);
}

const plist::Data kTicket = {0x30, 0x82, 0x01, 0x02, 0x54, 0x49, 0x43, 0x4B};

std::string success_answer(const plist::Data& ticket = kTicket) {
  return "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + *plist::write_xml(plist::Value(plist::Dictionary{{"ApImg4Ticket", ticket}}));
}

// The signing exchange as a test sees it: the request bodies it got and one scripted answer.
struct CapturedSigning {
  std::vector<std::string> requests;
  PhonewireResult<std::string> answer = success_answer();

  tss::TssPoster poster() {
    return [this](std::string xml) -> asio::awaitable<PhonewireResult<std::string>> {
      requests.push_back(std::move(xml));
      co_return answer;
    };
  }
};

struct MounterRig {
  std::unique_ptr<phonesim::Simulator> simulator;
  std::shared_ptr<usbmuxd::UsbmuxdProvider> provider;
  std::string udid = "00008120-MOUNTER000001";
  korvane::testing::DdiFixture fixture;
  std::string manifest = fixture.manifest_bytes();

  explicit MounterRig(const std::function<void(phonesim::PhoneConfig&)>& adjust = {}) {
    phonesim::SimConfig config;
    config.phones.push_back(phonesim::default_phone(udid, 9));
    config.phones.back().values.insert("Ap,OSLongVersion", "21.5.219");
    config.phones.back().values.insert("ApProductType", "not copied");
    if (adjust) adjust(config.phones.back());
    simulator = std::move(*phonesim::Simulator::create(std::move(config)));
    auto address = simulator->start(phonesim::ListenTcp{});
    provider = std::make_shared<usbmuxd::UsbmuxdProvider>(*address, 9, udid, 9, "Korvane");
  }

  services::PersonalizedImage image() const {
    return services::PersonalizedImage{
        .image = std::span(reinterpret_cast<const std::uint8_t*>(fixture.image.data()), fixture.image.size()),
        .trust_cache =
            std::span(reinterpret_cast<const std::uint8_t*>(fixture.trust_cache.data()), fixture.trust_cache.size()),
        .build_manifest = std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size()),
        .info_plist = std::nullopt,
        .unique_chip_id = 0x1A2B3C4D5E,
    };
  }

  PhonewireResult<void> mount(const tss::TssPoster& post) {
    return run([](MounterRig& rig, tss::TssPoster post) -> asio::awaitable<PhonewireResult<void>> {
      auto client = co_await services::connect_image_mounter(*rig.provider);
      if (!client) co_return std::unexpected(client.error());
      const auto image = rig.image();
      co_return co_await services::mount_personalized_image(*client, *rig.provider, image, post);
    }(*this, post));
  }

  PhonewireResult<bool> lookup() {
    return run([](MounterRig& rig) -> asio::awaitable<PhonewireResult<bool>> {
      auto client = co_await services::connect_image_mounter(*rig.provider);
      if (!client) co_return std::unexpected(client.error());
      co_return co_await services::lookup_personalized_image(*client);
    }(*this));
  }
};

std::string read_fixture(const char* name) {
  std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/tests/phonewire/tss_fixtures/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ImageMounterPhonesim, WithoutAManifestThePhoneMountsTheSignedTicket) {
  MounterRig rig;
  EXPECT_EQ(rig.lookup().value_or(true), false);
  CapturedSigning signing;
  auto mounted = rig.mount(signing.poster());
  ASSERT_TRUE(mounted) << mounted.error().debug();

  // The signing request, byte for byte, with its random identifier set aside.
  ASSERT_EQ(signing.requests.size(), 1u);
  const std::regex uuid("<key>@UUID</key>\\s*<string>([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})</string>");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(signing.requests[0], found, uuid)) << signing.requests[0];
  std::string request = signing.requests[0];
  request.replace(static_cast<std::size_t>(found.position(1)), 36, "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(request, read_fixture("signing_request.xml"));

  const auto mounts = rig.simulator->image_mounts(rig.udid);
  ASSERT_EQ(mounts.size(), 1u);
  const auto digest = korvane::base::crypto::sha384(rig.image().image);
  EXPECT_EQ(mounts[0].image_size, 70000u);  // two chunks
  EXPECT_EQ(mounts[0].image_digest, plist::Data(digest.begin(), digest.end()));
  EXPECT_EQ(mounts[0].signature, kTicket);
  EXPECT_EQ(mounts[0].trust_cache, plist::Data(rig.fixture.trust_cache.begin(), rig.fixture.trust_cache.end()));
  EXPECT_EQ(rig.lookup().value_or(false), true);
}

TEST(ImageMounterPhonesim, APhoneThatHoldsTheManifestNeedsNoSigning) {
  const plist::Data own = {9, 8, 7};
  MounterRig rig([&](phonesim::PhoneConfig& p) { p.values.insert("PersonalizationManifest", own); });
  CapturedSigning signing;
  ASSERT_TRUE(rig.mount(signing.poster()));
  EXPECT_TRUE(signing.requests.empty());
  EXPECT_EQ(rig.simulator->image_mounts(rig.udid).at(0).signature, own);
}

// Every request of the mount failing on the phone, or answered with another status, and the
// signing service refusing.
TEST(ImageMounterPhonesim, EachFailureEndsTheMountWithItsError) {
  struct Case {
    const char* name;
    std::function<void(phonesim::ImageMounterFaults&)> fault;
    std::optional<std::string> signing_answer;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"identifiers refused", [](auto& f) { f.errors["QueryPersonalizationIdentifiers"] = "InternalError"; }, {},
       Kind::InternalError, ""},
      {"nonce refused", [](auto& f) { f.errors["QueryNonce"] = "DeviceLocked"; }, {}, Kind::DeviceLocked, ""},
      {"signing refused", {}, "STATUS=94&MESSAGE=This device isn't eligible for the requested build.", Kind::UnexpectedResponse,
       "TSS server responded with non-success status (STATUS=94&MESSAGE=This device isn't eligible for the requested build.)"},
      {"upload refused", [](auto& f) { f.errors["ReceiveBytes"] = "InternalError"; }, {},
       Kind::InternalError, ""},
      {"upload busy", [](auto& f) { f.statuses["ReceiveBytes"] = "Busy"; }, {}, Kind::UnexpectedResponse,
       "expected ReceiveBytesAck Status in upload response"},
      {"upload without status", [](auto& f) { f.statuses["ReceiveBytes"] = ""; }, {}, Kind::UnexpectedResponse,
       "missing Status in ReceiveBytes response"},
      {"image bytes refused", [](auto& f) { f.statuses["UploadImage"] = "Failed"; }, {}, Kind::UnexpectedResponse,
       "expected Complete Status after image upload"},
      {"image bytes without status", [](auto& f) { f.statuses["UploadImage"] = ""; }, {}, Kind::UnexpectedResponse,
       "missing Status after image upload"},
      {"mount lower case", [](auto& f) { f.statuses["MountImage"] = "complete"; }, {}, Kind::UnexpectedResponse,
       "expected Complete Status in MountImage response"},
      {"mount without status", [](auto& f) { f.statuses["MountImage"] = ""; }, {}, Kind::UnexpectedResponse,
       "missing Status in MountImage response"},
      {"mount on a locked phone", [](auto& f) { f.errors["MountImage"] = "DeviceLocked"; }, {}, Kind::DeviceLocked, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MounterRig rig([&](phonesim::PhoneConfig& p) {
      if (c.fault) c.fault(p.faults.image_mounter);
    });
    CapturedSigning signing;
    if (c.signing_answer) signing.answer = *c.signing_answer;
    auto mounted = rig.mount(signing.poster());
    ASSERT_FALSE(mounted);
    EXPECT_EQ(mounted.error().kind(), c.kind) << mounted.error().debug();
    if (!c.text.empty()) EXPECT_EQ(mounted.error().display().find(c.text) != std::string::npos, true) << mounted.error().display();
    EXPECT_TRUE(rig.simulator->image_mounts(rig.udid).empty());
  }
}

TEST(ImageMounterPhonesim, TheSigningServiceIsPostedToWithItsHeadersAndTimeOuts) {
  korvane::testing::HttpStandIn service;
  service.route("POST", "/TSS/controller", korvane::testing::ScriptedResponse{200, {}, success_answer()});
  MounterRig rig;
  tss::TssEndpoint endpoint{service.url("/"), 2s, 2s};
  ASSERT_TRUE(rig.mount(tss::http_tss_poster(endpoint)));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/TSS/controller?action=2");
  EXPECT_EQ(requests[0].header_values("content-type"), std::vector<std::string>{"text/xml; charset=\"utf-8\""});
  EXPECT_EQ(requests[0].header_values("user-agent"), std::vector<std::string>{"InetURL/1.0"});
  EXPECT_EQ(requests[0].header_values("cache-control"), std::vector<std::string>{"no-cache"});
  EXPECT_TRUE(requests[0].body.starts_with("<?xml"));

  // A service that stays silent is a failed exchange, not a hang.
  korvane::testing::ScriptedResponse silent{200, {}, success_answer()};
  silent.delay = 5s;
  service.route("POST", "/TSS/controller", silent);
  MounterRig second;
  const auto started = std::chrono::steady_clock::now();
  auto timed_out = second.mount(tss::http_tss_poster(tss::TssEndpoint{service.url("/"), 1s, 1s}));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), Kind::HttpError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

}  // namespace
}  // namespace phonewire
