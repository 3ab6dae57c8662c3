/*
 * Issues the certificates pairing needs. It decodes the phone's PEM RSA public key, then takes a
 * host RSA key or generates one. With the host key it signs a root certificate for the host key
 * and a certificate for the phone key, each naming itself as issuer. The results are PEM texts,
 * and the host key is exported as PKCS#8 PEM, with the intermediate key buffers overwritten. Every
 * step returns a CertificateResult whose message carries OpenSSL's queued error text. All times
 * come from the injected clock.
 */
#include "phonewire/pairing/certificate_authority.hpp"

#include <chrono>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "base/utf8.hpp"

namespace phonewire::pairing {

// ERR_get_error yields the oldest queued code. Clearing the rest keeps stale errors from being
// attached to a later failure.
std::string openssl_error(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  // ERR_error_string_n truncates the text to fit these 256 bytes.
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return fmt::format("{}: {}", fallback, text);
}

namespace {

constexpr std::string_view kDeviceKeyLabel = "RSA PUBLIC KEY";
constexpr int kModulusBits = 2048;
// 9999-12-31 23:59:59 UTC, the last instant an X.509 time can name.
constexpr std::int64_t kLatestEncodableTime = 253'402'300'799;

std::unexpected<CertificateError> failure(std::string message) {
  return std::unexpected(CertificateError{std::move(message)});
}

// Overwrites a buffer holding key material before it is released.
template <typename Buffer>
void wipe(Buffer& buffer) {
  // Empty buffers are skipped, since their data pointer may be null.
  if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size());
}

// Accepts only UTF-8 text whose first PEM block is labelled "RSA PUBLIC KEY" and whose DER is a
// PKCS#1 ("type-specific") RSA public key of at least 512 bits.
CertificateResult<EvpPkeyPtr> decode_device_key(std::span<const std::uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!korvane::base::is_valid_utf8(text)) return failure("device public key is not UTF-8 text");
  auto block = pem_first_block(text);
  if (!block) return failure("device public key is not PEM: " + block.error().message);
  if (block->label != kDeviceKeyLabel)
    return failure(fmt::format("device public key has the PEM label \"{}\", expected \"{}\"", block->label, kDeviceKeyLabel));

  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* decoder =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
  if (decoder == nullptr) return failure(openssl_error("cannot create a key decoder"));
  const unsigned char* data = block->der.data();
  std::size_t length = block->der.size();
  // The decode also counts as failed if `length` is not 0 afterwards, so DER with trailing bytes
  // is rejected.
  bool decoded = OSSL_DECODER_from_data(decoder, &data, &length) == 1 && length == 0;
  OSSL_DECODER_CTX_free(decoder);
  // Takes ownership before any check, so the key is freed on every return path.
  EvpPkeyPtr owned(key);
  if (!decoded || owned == nullptr) return failure(openssl_error("device public key is not a PKCS#1 RSA public key"));
  if (EVP_PKEY_get_base_id(owned.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(owned.get()) < 512)
    return failure("device public key is not a usable RSA key");
  return owned;
}

CertificateResult<std::int64_t> unix_now(const korvane::base::Clock& clock) {
  auto since_epoch = clock.wall_now().time_since_epoch();
  if (since_epoch < decltype(since_epoch)::zero()) {
    // A clock reading 1.5 s before the epoch produces "1.5 seconds before 1970-01-01".
    auto before = std::chrono::duration_cast<std::chrono::duration<double>>(-since_epoch).count();
    return failure(fmt::format("system time before unix epoch: the clock reads {} seconds before 1970-01-01", before));
  }
  // Drops the sub-second part, so 1.9 s after the epoch gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

bool set_time(ASN1_TIME* field, std::int64_t unix_seconds) {
  // UTCTime for 1950-2049, GeneralizedTime otherwise, whole seconds with "Z".
  return ASN1_TIME_set(field, static_cast<time_t>(unix_seconds)) != nullptr;
}

// Appends, in order: the subject key identifier (non-critical), basic constraints (critical) and
// key usage (critical). The certificate must already have its public key, which the digest reads.
CertificateResult<void> add_extensions(X509* certificate) {
  // Subject key identifier: SHA-1 of the subject key's RSAPublicKey DER.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (X509_pubkey_digest(certificate, EVP_sha1(), digest, &digest_length) != 1)
    return failure(openssl_error("cannot digest the subject key"));
  // Each extension is DER-encoded from its object when added, so the handles here only need to
  // live until the add call.
  Asn1OctetStringPtr key_id(ASN1_OCTET_STRING_new());
  if (!key_id || ASN1_OCTET_STRING_set(key_id.get(), digest, static_cast<int>(digest_length)) != 1 ||
      X509_add1_ext_i2d(certificate, NID_subject_key_identifier, key_id.get(), 0, X509V3_ADD_APPEND) != 1)
    return failure(openssl_error("cannot add the subject key identifier"));

  BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) return failure(openssl_error("cannot allocate basic constraints"));
  // 0xFF encodes CA TRUE. No path length is set.
  constraints->ca = 0xFF;
  if (X509_add1_ext_i2d(certificate, NID_basic_constraints, constraints.get(), 1, X509V3_ADD_APPEND) != 1)
    return failure(openssl_error("cannot add basic constraints"));

  Asn1BitStringPtr usage(ASN1_BIT_STRING_new());
  // Key-usage bit numbers follow the X.509 order: bit 5 is keyCertSign, bit 6 is cRLSign.
  if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 5, 1) != 1 ||  // keyCertSign
      ASN1_BIT_STRING_set_bit(usage.get(), 6, 1) != 1 ||            // cRLSign
      X509_add1_ext_i2d(certificate, NID_key_usage, usage.get(), 1, X509V3_ADD_APPEND) != 1)
    return failure(openssl_error("cannot add key usage"));
  return {};
}

}  // namespace

CertificateResult<RsaPrivateKey> RsaPrivateKey::generate() {
  EvpPkeyPtr key(EVP_RSA_gen(kModulusBits));
  if (!key) return failure(openssl_error("RSA key generation failed"));
  return RsaPrivateKey(std::move(key));
}

// Any private-key PEM that OpenSSL reads is accepted, then non-RSA keys are rejected. The BIO
// reads the caller's memory in place.
CertificateResult<RsaPrivateKey> RsaPrivateKey::from_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return failure(openssl_error("cannot read the key"));
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (!key) return failure(openssl_error("not a PEM private key"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return failure("the private key is not an RSA key");
  return RsaPrivateKey(std::move(key));
}

// The order matters: validity is checked before allocating, and extensions come after the public
// key because the identifier digests it. Signing is last because the signature covers every field
// set before it.
CertificateResult<X509Ptr> build_certificate(const RsaPrivateKey& signer, EVP_PKEY* subject_key,
                                             std::optional<std::string_view> common_name,
                                             const korvane::base::Clock& clock) {
  X509NamePtr name(X509_NAME_new());
  if (!name) return failure(openssl_error("cannot allocate a name"));
  // Without `common_name`, the subject and issuer are an empty name.
  if (common_name &&
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(common_name->data()),
                                 static_cast<int>(common_name->size()), -1, 0) != 1)
    return failure(openssl_error("cannot set the common name"));

  auto now = unix_now(clock);
  if (!now) return std::unexpected(now.error());
  // For now = 1,700,000,000, not_after = 107,282,528,000, which is below the limit. The check
  // fails once now exceeds 147,819,772,799.
  std::int64_t not_after = *now + kCertificateLifetimeSeconds;
  if (not_after > kLatestEncodableTime) return failure("certificate validity ends after the year 9999");

  X509Ptr certificate(X509_new());
  if (!certificate) return failure(openssl_error("cannot allocate a certificate"));
  X509* x = certificate.get();
  // The serial is always 1, and issuer equals subject.
  if (X509_set_version(x, X509_VERSION_3) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(x), 1) != 1 ||
      X509_set_subject_name(x, name.get()) != 1 || X509_set_issuer_name(x, name.get()) != 1)
    return failure(openssl_error("cannot fill the certificate"));
  if (!set_time(X509_getm_notBefore(x), *now) || !set_time(X509_getm_notAfter(x), not_after))
    return failure(openssl_error("cannot set the validity"));
  if (X509_set_pubkey(x, subject_key) != 1) return failure(openssl_error("cannot set the subject key"));
  if (auto added = add_extensions(x); !added) return std::unexpected(added.error());
  // X509_sign returns the signature length, so 0 or less means failure.
  if (X509_sign(x, signer.get(), EVP_sha256()) <= 0) return failure(openssl_error("signing failed"));
  return certificate;
}

CertificateResult<std::string> pem_encode_certificate(X509* certificate) {
  // The first i2d call only measures the length. The second writes the DER and advances `out`.
  int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return failure(openssl_error("cannot encode the certificate"));
  ByteBuffer der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  if (i2d_X509(certificate, &out) != length) return failure(openssl_error("cannot encode the certificate"));
  return pem_encode(der, "CERTIFICATE");
}

namespace {

// Only the temporary DER and PEM copies are wiped. The returned buffer holds the key and belongs
// to the caller.
CertificateResult<ByteBuffer> pem_encode_private_key(const RsaPrivateKey& key) {
  Pkcs8Ptr info(EVP_PKEY2PKCS8(key.get()));
  if (!info) return failure(openssl_error("cannot convert the key to PKCS#8"));
  int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (length <= 0) return failure(openssl_error("cannot encode the key"));
  ByteBuffer der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) != length) {
    wipe(der);
    return failure(openssl_error("cannot encode the key"));
  }
  std::string pem = pem_encode(der, "PRIVATE KEY");
  ByteBuffer result(pem.begin(), pem.end());
  wipe(der);
  wipe(pem);
  return result;
}

}  // namespace

CertificateResult<PairingCertificates> generate_pairing_certificates(std::span<const std::uint8_t> device_public_key,
                                                                      std::optional<RsaPrivateKey> host_key,
                                                                      const korvane::base::Clock& clock) {
  // The device key is decoded first, so bad input fails before any key is generated.
  auto device_key = decode_device_key(device_public_key);
  if (!device_key) return std::unexpected(device_key.error());
  if (!host_key) {
    auto generated = RsaPrivateKey::generate();
    if (!generated) return std::unexpected(generated.error());
    host_key = std::move(*generated);
  }

  // Each certificate reads the clock on its own, so the two notBefore times can differ. The device
  // certificate's issuer is its own name "Device", not the root's name.
  auto root = build_certificate(*host_key, host_key->get(), std::nullopt, clock);
  if (!root) return std::unexpected(root.error());
  auto device = build_certificate(*host_key, device_key->get(), "Device", clock);
  if (!device) return std::unexpected(device.error());

  auto root_pem = pem_encode_certificate(root->get());
  if (!root_pem) return std::unexpected(root_pem.error());
  auto device_pem = pem_encode_certificate(device->get());
  if (!device_pem) return std::unexpected(device_pem.error());
  auto key_pem = pem_encode_private_key(*host_key);
  if (!key_pem) return std::unexpected(key_pem.error());

  // Copies the PEM strings into byte buffers. The key PEM is already bytes.
  return PairingCertificates{ByteBuffer(root_pem->begin(), root_pem->end()),
                             ByteBuffer(device_pem->begin(), device_pem->end()), std::move(*key_pem)};
}

}  // namespace phonewire::pairing
