/*
 * Generates an Ed25519 key and a random 8-byte key id with OpenSSL, and builds minisign-style
 * public-key and signature files from them, each returned as Base64 of the whole file.
 * signature_text signs either the text or its BLAKE2b-512 digest. It then signs that signature
 * plus the trusted comment as the global signature. envelope wraps an index text and its signature
 * in JSON.
 */
#include "support/minisign_signer.hpp"

#include <stdexcept>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/json/write.hpp"

namespace korvane::testing {

struct MinisignSigner::Key {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, EVP_PKEY_free};
};

namespace {

// Ed25519 signs the message in one pass, so the digest arguments are null; 64 bytes is the fixed
// Ed25519 signature size.
std::string sign(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t length = signature.size();
  if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  return signature;
}

std::string blake2b512(std::string_view message) {
  std::string digest(64, '\0');
  unsigned int length = 0;
  EVP_Digest(message.data(), message.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_blake2b512(),
             nullptr);
  return digest;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Sizes the output in full groups of four characters: 5 bytes give 4 * (7 / 3) = 8 characters.
  // The result is then trimmed to the count EVP_EncodeBlock reports.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

MinisignSigner::MinisignSigner() : key_(std::make_unique<Key>()) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                      EVP_PKEY_CTX_free);
  EVP_PKEY* generated = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &generated) != 1) {
    throw std::runtime_error("key generation failed");
  }
  key_->pkey.reset(generated);
  RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size()));
}

MinisignSigner::~MinisignSigner() = default;

std::string MinisignSigner::public_key_text() const {
  std::string raw(32, '\0');
  std::size_t length = raw.size();
  EVP_PKEY_get_raw_public_key(key_->pkey.get(), reinterpret_cast<unsigned char*>(raw.data()), &length);
  // The key line is the two-byte "Ed" tag, the key id and the 32 raw public-key bytes. It is
  // Base64-encoded, and then the whole file is Base64-encoded again.
  std::string line = "Ed" + std::string(key_id_.begin(), key_id_.end()) + raw;
  return base64_encode("untrusted comment: minisign public key test\n" + base64_encode(line) + "\n");
}

std::string MinisignSigner::signature_text(std::string_view message, bool prehashed, std::string_view trusted_comment) const {
  const std::string signature = sign(key_->pkey.get(), prehashed ? blake2b512(message) : std::string(message));
  // "ED" marks the prehashed form and "Ed" the plain one, with the same key id as the public key.
  const std::string line = std::string(prehashed ? "ED" : "Ed") + std::string(key_id_.begin(), key_id_.end()) + signature;
  // The global signature covers the signature bytes followed by the trusted comment text, so
  // changing the comment invalidates it.
  const std::string global = sign(key_->pkey.get(), signature + std::string(trusted_comment));
  return base64_encode("untrusted comment: signature from minisign secret key\n" + base64_encode(line) +
                       "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64_encode(global) + "\n");
}

// Both values go through append_string, so the index text is embedded as a JSON string, not as
// nested JSON.
std::string MinisignSigner::envelope(std::string_view index_text) const {
  std::string out = R"({"index":)";
  base::json::append_string(out, index_text);
  out += R"(,"signature":)";
  base::json::append_string(out, signature_text(index_text));
  out += "}";
  return out;
}

}  // namespace korvane::testing
