// Feeds arbitrary bytes to the disk-image index readers: the signed envelope (with a fixed key,
// so the signature check runs on whatever the envelope holds), the index text as it is read
// once its signature verified, and the Base64 text decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/ddi/ddi_index.hpp"
#include "base/crypto/minisign.hpp"

namespace {
// Base64 of a minisign public-key file (a fixed test key).
constexpr std::string_view kKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgdGVzdApSV1FCQWdNRUJRWUhDQUVDQXdRRkJnY0lBUUlEQkFVR0J3Z0JBZ01FQlFZSENBRUNBd1FGQmdjSQo=";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)korvane::app::ddi::verify_ddi_index(text, kKey);
  (void)korvane::app::ddi::read_ddi_index(text);
  (void)korvane::base::crypto::decode_base64_text(text);
  return 0;
}
