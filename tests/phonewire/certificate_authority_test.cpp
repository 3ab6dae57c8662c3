#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "phonewire/pairing/certificate_authority.hpp"

namespace phonewire::pairing {
namespace {

using korvane::base::VirtualClock;
using korvane::base::WallTime;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t k2025 = 1'735'689'600;  // 2025-01-01 00:00:00 UTC
constexpr std::int64_t k2050 = 2'524'608'000;  // 2050-01-01 00:00:00 UTC

std::string text(const ByteBuffer& buffer) { return std::string(buffer.begin(), buffer.end()); }

Bytes encode_public(EVP_PKEY* key, const char* format, const char* structure) {
  OSSL_ENCODER_CTX* encoder = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, format, structure, nullptr);
  unsigned char* data = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(encoder, &data, &length), 1);
  OSSL_ENCODER_CTX_free(encoder);
  Bytes out(data, data + length);
  OPENSSL_free(data);
  return out;
}

Bytes der_of(const ASN1_ITEM* item, const void* object) {
  unsigned char* data = nullptr;
  int length = ASN1_item_i2d(static_cast<const ASN1_VALUE*>(object), &data, item);
  Bytes out(data, data + length);
  OPENSSL_free(data);
  return out;
}

Bytes hex(std::string_view spaced) {
  Bytes out;
  for (std::size_t i = 0; i < spaced.size(); i += 3) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(spaced.substr(i, 2)), nullptr, 16)));
  return out;
}

X509Ptr parse_certificate(const ByteBuffer& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return certificate;
}

std::string time_text(const ASN1_TIME* time) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)), ASN1_STRING_length(time));
}

// Keys are slow to make, so the suite makes one host key and one phone key.
class CertificateAuthority : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new RsaPrivateKey(*RsaPrivateKey::generate());
    phone_ = new RsaPrivateKey(*RsaPrivateKey::generate());
  }
  static void TearDownTestSuite() {
    delete host_;
    delete phone_;
  }
  static RsaPrivateKey host_copy() {
    Bytes pem = encode_private(host_->get());
    return *RsaPrivateKey::from_pem(std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()));
  }
  static Bytes encode_private(EVP_PKEY* key) {
    OSSL_ENCODER_CTX* encoder = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "PrivateKeyInfo", nullptr);
    unsigned char* data = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(OSSL_ENCODER_to_data(encoder, &data, &length), 1);
    OSSL_ENCODER_CTX_free(encoder);
    Bytes out(data, data + length);
    OPENSSL_free(data);
    return out;
  }
  static Bytes phone_public_pem() { return encode_public(phone_->get(), "PEM", "type-specific"); }

  static inline RsaPrivateKey* host_ = nullptr;
  static inline RsaPrivateKey* phone_ = nullptr;
};

TEST_F(CertificateAuthority, CertificatesAreSignedByTheHostKeyAndShapedExactly) {
  VirtualClock clock(WallTime{std::chrono::seconds{k2025}});
  Bytes phone_pem = phone_public_pem();
  ASSERT_NE(text(phone_pem).find("BEGIN RSA PUBLIC KEY"), std::string::npos);
  auto result = generate_pairing_certificates(phone_pem, host_copy(), clock);
  ASSERT_TRUE(result) << result.error().message;

  auto root = parse_certificate(result->root_certificate);
  auto device = parse_certificate(result->device_certificate);
  ASSERT_TRUE(root && device);

  EXPECT_EQ(X509_verify(root.get(), host_->get()), 1);
  EXPECT_EQ(X509_verify(device.get(), host_->get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(root.get()), host_->get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(device.get()), phone_->get()), 1);
  auto returned_key = RsaPrivateKey::from_pem(text(result->host_private_key));
  ASSERT_TRUE(returned_key);
  EXPECT_EQ(EVP_PKEY_eq(returned_key->get(), host_->get()), 1);
  EXPECT_NE(text(result->host_private_key).find("-----BEGIN PRIVATE KEY-----\n"), std::string::npos);

  const Bytes empty_name = hex("30 00");
  const Bytes device_name = hex("30 11 31 0f 30 0d 06 03 55 04 03 0c 06 44 65 76 69 63 65");
  struct Expectation {
    X509* certificate;
    Bytes name;
    EVP_PKEY* subject_key;
  };
  for (const auto& [certificate, name, subject_key] :
       {Expectation{root.get(), empty_name, host_->get()}, Expectation{device.get(), device_name, phone_->get()}}) {
    EXPECT_EQ(X509_get_version(certificate), X509_VERSION_3);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(certificate)), 1);
    EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);
    EXPECT_EQ(der_of(ASN1_ITEM_rptr(X509_NAME), X509_get_subject_name(certificate)), name);
    EXPECT_EQ(der_of(ASN1_ITEM_rptr(X509_NAME), X509_get_issuer_name(certificate)), name);

    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(certificate)), V_ASN1_UTCTIME);
    EXPECT_EQ(time_text(X509_get0_notBefore(certificate)), "250101000000Z");
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(certificate)), V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(time_text(X509_get0_notAfter(certificate)), "53701012000000Z");

    // The subject key identifier is SHA-1 of the subject's RSAPublicKey DER.
    Bytes pkcs1 = encode_public(subject_key, "DER", "type-specific");
    Bytes key_id(SHA_DIGEST_LENGTH);
    SHA1(pkcs1.data(), pkcs1.size(), key_id.data());
    Bytes ski = hex("30 1d 06 03 55 1d 0e 04 16 04 14");
    ski.insert(ski.end(), key_id.begin(), key_id.end());

    ASSERT_EQ(X509_get_ext_count(certificate), 3);
    EXPECT_EQ(der_of(ASN1_ITEM_rptr(X509_EXTENSION), X509_get_ext(certificate, 0)), ski);
    EXPECT_EQ(der_of(ASN1_ITEM_rptr(X509_EXTENSION), X509_get_ext(certificate, 1)),
              hex("30 0f 06 03 55 1d 13 01 01 ff 04 05 30 03 01 01 ff"));
    EXPECT_EQ(der_of(ASN1_ITEM_rptr(X509_EXTENSION), X509_get_ext(certificate, 2)),
              hex("30 0e 06 03 55 1d 0f 01 01 ff 04 04 03 02 01 06"));
    EXPECT_LT(X509_get_ext_by_NID(certificate, NID_authority_key_identifier, -1), 0);
  }

  for (const ByteBuffer* pem : {&result->root_certificate, &result->device_certificate, &result->host_private_key}) {
    std::string body = text(*pem);
    ASSERT_EQ(body.back(), '\n');
    std::vector<std::size_t> widths;
    for (std::size_t at = 0; at < body.size();) {
      std::size_t end = body.find('\n', at);
      widths.push_back(end - at);
      at = end + 1;
    }
    // Begin line, full lines, a last shorter-or-equal line, end line.
    for (std::size_t i = 1; i + 2 < widths.size(); ++i) EXPECT_EQ(widths[i], 64u);
    EXPECT_LE(widths[widths.size() - 2], 64u);
  }
}

TEST_F(CertificateAuthority, ValidityFollowsTheClock) {
  VirtualClock in_2050(WallTime{std::chrono::seconds{k2050} + std::chrono::milliseconds{999}});
  auto result = generate_pairing_certificates(phone_public_pem(), host_copy(), in_2050);
  ASSERT_TRUE(result) << result.error().message;
  auto root = parse_certificate(result->root_certificate);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(root.get())), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(time_text(X509_get0_notBefore(root.get())), "20500101000000Z");

  VirtualClock before_1970(WallTime{std::chrono::seconds{-10}});
  auto early = generate_pairing_certificates(phone_public_pem(), host_copy(), before_1970);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().message.starts_with("system time before unix epoch: ")) << early.error().message;
}

TEST_F(CertificateAuthority, RefusesPhoneKeysThatAreNotPkcs1RsaPem) {
  VirtualClock clock(WallTime{std::chrono::seconds{k2025}});
  Bytes spki = encode_public(phone_->get(), "PEM", "SubjectPublicKeyInfo");
  ASSERT_NE(text(spki).find("BEGIN PUBLIC KEY"), std::string::npos);
  std::string garbage = "-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n";
  const std::pair<const char*, Bytes> cases[] = {
      {"SubjectPublicKeyInfo", spki},
      {"not UTF-8", Bytes{0xFF, 0xFE, 0x00}},
      {"undecodable body", Bytes(garbage.begin(), garbage.end())},
      {"no PEM", Bytes{'h', 'i'}},
  };
  for (const auto& [name, key] : cases) EXPECT_FALSE(generate_pairing_certificates(key, host_copy(), clock)) << name;
}

TEST_F(CertificateAuthority, GeneratesAHostKeyWhenNoneIsGiven) {
  VirtualClock clock(WallTime{std::chrono::seconds{k2025}});
  auto result = generate_pairing_certificates(phone_public_pem(), std::nullopt, clock);
  ASSERT_TRUE(result) << result.error().message;
  auto key = RsaPrivateKey::from_pem(text(result->host_private_key));
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  auto root = parse_certificate(result->root_certificate);
  EXPECT_EQ(X509_verify(root.get(), key->get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(root.get()), key->get()), 1);
}

}  // namespace
}  // namespace phonewire::pairing
