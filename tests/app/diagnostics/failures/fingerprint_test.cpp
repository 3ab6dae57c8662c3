/*
 * Pins the failure fingerprint to SipHash-1-3 as OpenSSL computes it. Each text has its digits
 * replaced by '#', is cut to 200 characters, and is followed by a 0xFF byte. The tests also check
 * which texts a Failure passes in, and in what order.
 */
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <vector>

#include "app/diagnostics/failures/failure.hpp"

namespace korvane::app::diagnostics::failures {
namespace {

// SipHash-1-3 with zero keys as OpenSSL computes it, over the bytes the fingerprint feeds.
std::uint64_t openssl_siphash13(const std::string& bytes) {
  // OpenSSL's SIPHASH MAC is set to an 8-byte output with 1 compression round and 3 finalization
  // rounds; OpenSSL's default would be 2 and 4.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  unsigned char key[16] = {};
  unsigned int size = 8, c_rounds = 1, d_rounds = 3;
  const std::array<OSSL_PARAM, 4> params = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
                                            OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                                            OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                                            OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_MAC_init(ctx, key, sizeof key, params.data()), 1);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  unsigned char out[8];
  std::size_t written = 0;
  EVP_MAC_final(ctx, out, &written, sizeof out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  std::uint64_t value = 0;
  // Bytes are read from the last one back, so out[0] ends up as the lowest byte. This is a
  // little-endian read of the 8-byte tag.
  for (int i = 7; i >= 0; --i) value = (value << 8) | out[i];
  return value;
}

std::uint64_t fingerprint(std::initializer_list<std::string_view> texts) {
  return failure_fingerprint(std::span<const std::string_view>(texts.begin(), texts.size()));
}

TEST(FailureFingerprint, IsSipHash13OfTheMaskedTextsEachClosedBy0xFF) {
  // With no texts, the hash covers an empty input with no separator.
  EXPECT_EQ(fingerprint({}), openssl_siphash13(""));
  // A trailing empty text still adds its 0xFF byte, and the digits in "62078" turn into five '#'.
  EXPECT_EQ(fingerprint({"connect", "tunnel", "tunnel_failed", "port 62078", ""}),
            openssl_siphash13("connect\xFFtunnel\xFFtunnel_failed\xFFport #####\xFF\xFF"));
  // Lengths around the 8-byte block boundary.
  for (const std::string& text : std::vector<std::string>{"1234567", "abcdefgh", "abcdefghi", std::string(64, 'x')}) {
    std::string masked = text;
    // The test masks digits the same way the fingerprint is expected to.
    for (char& c : masked) c = (c >= '0' && c <= '9') ? '#' : c;
    EXPECT_EQ(fingerprint({text}), openssl_siphash13(masked + "\xFF")) << text;
  }
}

TEST(FailureFingerprint, IgnoresDigitsAndEverythingAfterTheTwoHundredthCharacter) {
  // The two texts differ only in digits, so they mask to the same bytes.
  EXPECT_EQ(fingerprint({"connect", "refused by 127.0.0.1:62078"}), fingerprint({"connect", "refused by 127.0.0.9:51234"}));
  const std::string long_a = std::string(200, 'e') + "tail one";
  const std::string long_b = std::string(200, 'e') + "another tail";
  // Both texts share their first 200 characters, and everything after the cut is dropped.
  EXPECT_EQ(fingerprint({long_a}), fingerprint({long_b}));
  // Characters, not bytes: 200 two-byte letters are all kept.
  std::string accents;
  // 199 two-byte é plus one letter makes 200 characters (399 bytes), so "a" and "b" fall inside
  // the cut. With "ab" against "ac", the difference is the 201st character and is dropped.
  for (int i = 0; i < 199; ++i) accents += "\u00e9";
  EXPECT_NE(fingerprint({accents + "a"}), fingerprint({accents + "b"}));
  EXPECT_EQ(fingerprint({accents + "ab"}), fingerprint({accents + "ac"}));
  // The separator keeps the texts apart.
  EXPECT_NE(fingerprint({"ab", "c"}), fingerprint({"a", "bc"}));
  EXPECT_NE(fingerprint({"connect", "x"}), fingerprint({"drive", "x"}));
}

TEST(FailureFingerprint, OfAFailureUsesTheMessageWhenThereIsNoDetail) {
  Failure failure{.phase = "connect", .step = core::observe::ObserveStep::tunnel, .kind = "tunnel_failed",
                  .message = "The tunnel failed."};
  // With no detail, the message fills the fourth text, and the empty observation detail is the
  // fifth.
  EXPECT_EQ(failure_fingerprint(failure), fingerprint({"connect", "tunnel", "tunnel_failed", "The tunnel failed.", ""}));
  failure.detail = "The tunnel failed.: refused";
  failure.observation.detail = "raw 1";
  // Once a detail is set, it replaces the message. "raw 1" matches "raw 2" because digits are
  // masked.
  EXPECT_EQ(failure_fingerprint(failure),
            fingerprint({"connect", "tunnel", "tunnel_failed", "The tunnel failed.: refused", "raw 2"}));
}

}  // namespace
}  // namespace korvane::app::diagnostics::failures
