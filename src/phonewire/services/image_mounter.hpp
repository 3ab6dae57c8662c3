#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>

#include "phonewire/connection.hpp"
#include "phonewire/provider.hpp"
#include "phonewire/tss.hpp"
#include "plist/value.hpp"

namespace phonewire::services {

// What a personalised mount needs: the image, its trust cache and build manifest, and the
// phone's unique chip ID. The bytes are lent for the call.
struct PersonalizedImage {
  std::span<const std::uint8_t> image;
  std::optional<std::span<const std::uint8_t>> trust_cache;
  std::span<const std::uint8_t> build_manifest;
  std::optional<plist::Value> info_plist;
  std::uint64_t unique_chip_id = 0;
};

// Asks the image mounter whether a personalised image is mounted: true when the lookup's
// "ImageSignature" is a list whose first element is data.
asio::awaitable<PhonewireResult<bool>> lookup_personalized_image(DeviceConnection& client);

// Mounts a personalised developer disk image: the phone's own manifest for it when it has one,
// else a ticket from the signing service (`post`), over a fresh mounter connection that then
// replaces `client`; then the upload and the mount.
asio::awaitable<PhonewireResult<void>> mount_personalized_image(DeviceConnection& client, const DeviceProvider& provider,
                                                                const PersonalizedImage& input,
                                                                const tss::TssPoster& post);

}  // namespace phonewire::services
