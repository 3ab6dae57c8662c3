#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::testing {

// A test key pair in the minisign format: a fresh Ed25519 key with a random key id, its public
// key as the application configures it (Base64 of the public-key file), and signatures of
// texts as Base64 of a signature file.
class MinisignSigner {
 public:
  MinisignSigner();
  ~MinisignSigner();

  // Base64 of "untrusted comment: …\n<key line>\n".
  std::string public_key_text() const;
  // Base64 of the four-line signature file; `prehashed` signs BLAKE2b-512 of the text ("ED"),
  // else the text itself ("Ed", the legacy form).
  std::string signature_text(std::string_view message, bool prehashed = true,
                             std::string_view trusted_comment = "timestamp:1700000000") const;
  // {"index": <index text>, "signature": <signature_text(index)>}.
  std::string envelope(std::string_view index_text) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::array<std::uint8_t, 8> key_id_{};
};

std::string base64_encode(std::string_view bytes);

}  // namespace korvane::testing
