#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "phonewire/pairing/openssl_handles.hpp"
#include "phonewire/pairing/pem.hpp"

namespace phonewire::pairing {

// A failure of the certificate authority, with the failing step's cause.
struct CertificateError {
  std::string message;
};

template <typename T>
using CertificateResult = std::expected<T, CertificateError>;

// An RSA key pair held by OpenSSL.
class RsaPrivateKey {
 public:
  // A fresh 2048-bit key with public exponent 65537 from the system's secure random source.
  static CertificateResult<RsaPrivateKey> generate();
  // A key from PEM text ("PRIVATE KEY" or "RSA PRIVATE KEY").
  static CertificateResult<RsaPrivateKey> from_pem(std::string_view pem);

  EVP_PKEY* get() const { return key_.get(); }

 private:
  explicit RsaPrivateKey(EvpPkeyPtr key) : key_(std::move(key)) {}
  EvpPkeyPtr key_;
};

// What pairing needs: two PEM "CERTIFICATE" texts and the host key as PEM "PRIVATE KEY" (PKCS#8).
// Every line of each text, the last included, ends in a line feed.
struct PairingCertificates {
  ByteBuffer root_certificate;
  ByteBuffer device_certificate;
  ByteBuffer host_private_key;
};

// Validity of every certificate: 1,222,020 days from the moment it is made.
inline constexpr std::int64_t kCertificateLifetimeSeconds = 105'582'528'000;

// Makes the host key (unless one is given) and two certificates signed by it: a root certificate
// for the host key with an empty name, and a device certificate named "Device" for the phone's
// public key (PEM "RSA PUBLIC KEY" holding a PKCS#1 RSAPublicKey). Validity starts at `clock`'s
// wall time.
CertificateResult<PairingCertificates> generate_pairing_certificates(std::span<const std::uint8_t> device_public_key,
                                                                      std::optional<RsaPrivateKey> host_key,
                                                                      const korvane::base::Clock& clock);

// One X.509 v3 certificate, serial 1, subject = issuer (empty or commonName `common_name`),
// with subject key identifier, basic constraints (CA) and key usage (certificate and CRL signing),
// signed with SHA-256 RSA by `signer`.
CertificateResult<X509Ptr> build_certificate(const RsaPrivateKey& signer, EVP_PKEY* subject_key,
                                             std::optional<std::string_view> common_name,
                                             const korvane::base::Clock& clock);

// The certificate's DER as PEM "CERTIFICATE".
CertificateResult<std::string> pem_encode_certificate(X509* certificate);

}  // namespace phonewire::pairing
