/*
 * Verifies minisign signatures. minisign_refusal unwraps the Base64 of the key and signature files
 * and parses each into fixed-size fields. It then checks two Ed25519 signatures with OpenSSL: one
 * over the BLAKE2b-512 digest of the message, and a global one over that signature followed by the
 * trusted comment. Failures come back as sentences rather than exceptions, and the first failing
 * step decides the text.
 */
#include "base/crypto/minisign.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/text/ascii.hpp"
#include "base/utf8.hpp"

namespace korvane::base::crypto {
namespace {

constexpr std::size_t key_id_length = 8;
constexpr std::size_t ed25519_key_length = 32;
constexpr std::size_t ed25519_signature_length = 64;

// --- Base64 -------------------------------------------------------------------------------

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("the length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::array<int, 4> values{};
    int padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      // Padding is taken only in the last group and only in its third or fourth place; after one
      // "=", any later character other than "=" is refused below.
      if (c == '=' && last && i >= 2) {
        ++padding;
        values[i] = 0;
        continue;
      }
      if (padding > 0) return std::unexpected(fmt::format("misplaced padding at offset {}", at + i));
      values[i] = base64_value(c);
      if (values[i] < 0) return std::unexpected(fmt::format("invalid character at offset {}", at + i));
    }
    // Four 6-bit values make a 24-bit group of up to three bytes: "QQ==" gives 16, 16, 0, 0, so
    // the group is 0x410000 and the single byte is 0x41.
    const std::uint32_t group = static_cast<std::uint32_t>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
    // Bits that padding drops must be zero, so each byte string has only one accepted encoding;
    // with one "=" the low eight bits must be clear, with two the low sixteen.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0)) {
      return std::unexpected("non-zero trailing bits");
    }
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

// --- minisign -----------------------------------------------------------------------------

struct PublicKey {
  std::array<std::uint8_t, key_id_length> key_id{};
  std::array<std::uint8_t, ed25519_key_length> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, key_id_length> key_id{};
  std::array<std::uint8_t, ed25519_signature_length> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, ed25519_signature_length> global_signature{};
};

// The lines of a text, without their line breaks.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line break adds no empty line, and a "\r" before each "\n" is dropped: "a\r\n\nb"
  // gives "a", "" and "b".
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::expected<PublicKey, std::string> read_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  // The first line is not read. The key line decodes to 42 bytes: the two-byte "Ed" tag, the
  // 8-byte key id and the 32-byte Ed25519 key.
  if (lines.size() < 2) return std::unexpected("public key: no key line");
  auto bytes = decode_base64(text::trim_ascii(lines[1]));
  if (!bytes) return std::unexpected("public key: " + bytes.error());
  if (bytes->size() != 2 + key_id_length + ed25519_key_length) return std::unexpected("public key: wrong length");
  if (bytes->substr(0, 2) != "Ed") return std::unexpected("public key: unsupported algorithm");
  PublicKey key;
  std::copy_n(bytes->begin() + 2, key_id_length, key.key_id.begin());
  std::copy_n(bytes->begin() + 2 + key_id_length, ed25519_key_length, key.key.begin());
  return key;
}

std::expected<Signature, std::string> read_signature(std::string_view text) {
  const auto lines = lines_of(text);
  // The second line holds 74 bytes (tag, key id, 64-byte signature), the third the trusted comment
  // and the fourth the Base64 global signature; lines after those are ignored.
  if (lines.size() < 4) return std::unexpected("signature: fewer than four lines");
  auto bytes = decode_base64(text::trim_ascii(lines[1]));
  if (!bytes) return std::unexpected("signature: " + bytes.error());
  if (bytes->size() != 2 + key_id_length + ed25519_signature_length) return std::unexpected("signature: wrong length");
  Signature signature;
  const std::string algorithm = bytes->substr(0, 2);
  // "ED" marks a signature over the BLAKE2b-512 digest and "Ed" one over the raw message; both
  // parse here, and verify_signature decides which is accepted.
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return std::unexpected("signature: unsupported algorithm");
  }
  std::copy_n(bytes->begin() + 2, key_id_length, signature.key_id.begin());
  std::copy_n(bytes->begin() + 2 + key_id_length, ed25519_signature_length, signature.signature.begin());
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  if (!lines[2].starts_with(trusted_prefix)) return std::unexpected("signature: no trusted comment");
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  auto global = decode_base64(text::trim_ascii(lines[3]));
  if (!global) return std::unexpected("signature: " + global.error());
  if (global->size() != ed25519_signature_length) return std::unexpected("signature: wrong global signature length");
  std::copy_n(global->begin(), ed25519_signature_length, signature.global_signature.begin());
  return signature;
}

bool ed25519_verifies(const PublicKey& key, std::span<const std::uint8_t> signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // With no digest named, OpenSSL verifies Ed25519 in one pass; a key or context that cannot be
  // set up counts as a failed verification, not an error.
  if (!pkey || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string blake2b512(std::string_view message) {
  std::array<unsigned char, 64> digest{};
  unsigned int length = 0;
  EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_blake2b512(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

std::optional<std::string> verify_signature(const PublicKey& key, const Signature& signature, std::string_view message) {
  // Checks run from cheapest to dearest and stop at the first failure, whose text is returned;
  // nullopt means both signatures verified.
  if (signature.key_id != key.key_id) return "the signature was made with another key";
  if (!signature.prehashed) return "legacy signatures are not accepted";
  if (!ed25519_verifies(key, signature.signature, blake2b512(message))) return "signature verification failed";
  // The global message is the 64 raw signature bytes followed by the trusted comment, so the
  // comment cannot change without breaking this signature.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (!ed25519_verifies(key, signature.global_signature, global)) return "the trusted comment's signature is not valid";
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> decode_base64_text(std::string_view text) {
  // White space around the whole text is trimmed before decoding, and the bytes must be valid
  // UTF-8 because the files are then read as lines of text.
  auto bytes = decode_base64(text::trim_ascii(text));
  if (!bytes) return std::unexpected("not base64: " + bytes.error());
  if (!is_valid_utf8(*bytes)) return std::unexpected("not text");
  return std::move(*bytes);
}

std::optional<std::string> minisign_refusal(std::string_view public_key, std::string_view signature,
                                            std::string_view message) {
  // Both inputs are Base64 twice over: once around the whole file, removed here, and once around
  // the key and signature lines inside it, removed by the readers.
  auto key_text = decode_base64_text(public_key);
  if (!key_text) return key_text.error();
  auto key = read_public_key(*key_text);
  if (!key) return key.error();
  auto signature_text = decode_base64_text(signature);
  if (!signature_text) return signature_text.error();
  auto read = read_signature(*signature_text);
  if (!read) return read.error();
  return verify_signature(*key, *read, message);
}

}  // namespace korvane::base::crypto
