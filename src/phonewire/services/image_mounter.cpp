/*
 * Mounts a personalised developer disk image through the phone's image mounter and looks up
 * whether one is mounted. Every exchange is `ask`, one plist request followed by one plist answer,
 * and `check_status` turns an answer's "Status" into success or UnexpectedResponse. A mount runs
 * in fixed order: get a manifest (the phone's, else the signing service's), announce the upload,
 * send the raw bytes, then mount with that manifest.
 */
#include "phonewire/services/image_mounter.hpp"

#include <fmt/format.h>

#include "base/crypto/digest.hpp"
#include "base/log/log.hpp"
#include "phonewire/services/image_mounter_connect.hpp"
#include "plist/plist.hpp"

namespace phonewire::services {
namespace {

constexpr auto kTarget = "phonewire::services::mobile_image_mounter";

// A failed send returns its error without reading; otherwise the next plist read on the connection
// is taken as this request's answer.
asio::awaitable<PhonewireResult<plist::Dictionary>> ask(DeviceConnection& connection, plist::Dictionary request) {
  if (auto sent = co_await send_plist(connection, plist::Value(std::move(request))); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return co_await read_plist(connection);
}

// The manifest the phone itself holds for the image, named by the image's SHA-384.
asio::awaitable<PhonewireResult<plist::Data>> query_manifest(DeviceConnection& client, const plist::Data& digest) {
  // The digest goes out under "ImageSignature" and the manifest comes back under the same key.
  plist::Dictionary query{{"Command", "QueryPersonalizationManifest"},
                          {"PersonalizedImageType", "DeveloperDiskImage"},
                          {"ImageType", "DeveloperDiskImage"},
                          {"ImageSignature", digest}};
  auto answer = co_await ask(client, std::move(query));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const plist::Value* manifest = answer->find("ImageSignature");
  // A missing or non-data manifest counts as NotFound, which the mount handles like any other
  // failure here, by falling back to the signing service.
  if (manifest == nullptr || manifest->as_data() == nullptr) co_return std::unexpected(PhonewireError::Kind::NotFound);
  co_return *manifest->as_data();
}

// The answer's "Status" must be `expected`; otherwise UnexpectedResponse with the matching text.
PhonewireResult<void> check_status(const plist::Dictionary& answer, std::string_view expected, std::string_view error_line,
                                   std::string_view wrong, std::string_view missing) {
  const plist::Value* status = answer.find("Status");
  // A missing or non-string Status yields the `missing` text and logs nothing.
  if (status == nullptr || status->as_string() == nullptr) {
    return std::unexpected(PhonewireError::unexpected_response(std::string(missing)));
  }
  if (*status->as_string() != expected) {
    // `error_line` is a runtime format string with one placeholder for the quoted status: a Status
    // of Failed logs Image send failure: "Failed".
    KLOG(error, kTarget, fmt::format(fmt::runtime(error_line), "\"" + *status->as_string() + "\""));
    return std::unexpected(PhonewireError::unexpected_response(std::string(wrong)));
  }
  return {};
}

}  // namespace

asio::awaitable<PhonewireResult<bool>> lookup_personalized_image(DeviceConnection& client) {
  plist::Dictionary lookup{{"Command", "LookupImage"}, {"ImageType", "Personalized"}};
  auto answer = co_await ask(client, std::move(lookup));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const plist::Value* signatures = answer->find("ImageSignature");
  // An absent, non-list or empty signature list means nothing is mounted, which is a result and
  // not an error.
  if (signatures == nullptr || signatures->as_array() == nullptr || signatures->as_array()->empty()) co_return false;
  co_return signatures->as_array()->front().as_data() != nullptr;
}

asio::awaitable<PhonewireResult<void>> mount_personalized_image(DeviceConnection& client, const DeviceProvider& provider,
                                                                const PersonalizedImage& input,
                                                                const tss::TssPoster& post) {
  // The SHA-384 of the whole image names it in the manifest query.
  const auto digest = korvane::base::crypto::sha384(input.image);
  auto manifest = co_await query_manifest(client, plist::Data(digest.begin(), digest.end()));
  // Any failure of the query, a transport error as much as NotFound, leads to the signing-service
  // path, and only its debug text is logged.
  if (!manifest) {
    KLOG(debug, kTarget, fmt::format("Device didn't contain a manifest: {}, fetching from TSS", manifest.error().debug()));
    auto fresh = co_await connect_image_mounter(provider);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    // The caller's connection is replaced by move, so `client` refers to the fresh connection for
    // the rest of the mount and after it returns.
    client = std::move(*fresh);
    // The build manifest must parse as a plist dictionary, or the mount fails with a plist error
    // before any ticket is requested.
    auto build_manifest = plist::read(input.build_manifest);
    if (!build_manifest) co_return std::unexpected(PhonewireError::plist(std::move(build_manifest.error())));
    const plist::Dictionary* dictionary = build_manifest->as_dictionary();
    if (dictionary == nullptr) {
      co_return std::unexpected(PhonewireError::plist(plist::Error{"the build manifest is not a dictionary"}));
    }
    manifest = co_await tss::fetch_tss_manifest(client, *dictionary, input.unique_chip_id, post);
    if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  }

  KLOG(debug, kTarget, "Uploading image");
  // The announced size is the image's byte count; the phone must answer ReceiveBytesAck before any
  // image byte is sent.
  plist::Dictionary announcement{{"Command", "ReceiveBytes"},
                                 {"ImageType", "Personalized"},
                                 {"ImageSize", static_cast<std::uint64_t>(input.image.size())},
                                 {"ImageSignature", *manifest}};
  auto announced = co_await ask(client, std::move(announcement));
  if (!announced) co_return std::unexpected(std::move(announced.error()));
  if (auto ok = check_status(*announced, "ReceiveBytesAck", "Received bad response to SendBytes: {}",
                             "expected ReceiveBytesAck Status in upload response", "missing Status in ReceiveBytes response");
      !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }

  KLOG(debug, kTarget, "Sending image bytes");
  // The image goes as raw bytes, not wrapped in a plist; the phone then reports the upload's
  // outcome in one plist answer.
  if (auto sent = co_await send_raw(client, input.image); !sent) co_return std::unexpected(std::move(sent.error()));
  auto uploaded = co_await read_plist(client);
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
  if (auto ok = check_status(*uploaded, "Complete", "Image send failure: {}", "expected Complete Status after image upload",
                             "missing Status after image upload");
      !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }

  KLOG(debug, kTarget, "Mounting image");
  // The mount reuses the manifest sent with the upload; the trust cache and info plist are added
  // only when given.
  plist::Dictionary mount{{"Command", "MountImage"}, {"ImageType", "Personalized"}, {"ImageSignature", *manifest}};
  if (input.trust_cache) mount.insert("ImageTrustCache", plist::Data(input.trust_cache->begin(), input.trust_cache->end()));
  if (input.info_plist) mount.insert("ImageInfoPlist", *input.info_plist);
  auto mounted = co_await ask(client, std::move(mount));
  if (!mounted) co_return std::unexpected(std::move(mounted.error()));
  co_return check_status(*mounted, "Complete", "Image send failure: {}", "expected Complete Status in MountImage response",
                         "missing Status in MountImage response");
}

}  // namespace phonewire::services
