#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "phonewire/tls_stream.hpp"

namespace phonewire {

// Why a TLS context could not be built.
struct TlsConfigError {
  enum class Kind {
    anchor_refused,    // the trust anchor is no certificate
    no_private_key,    // no usable private-key block in the PEM text
    identity_refused,  // our certificate and key are refused or do not match
    peer_refused,      // the pinned peer certificate cannot be read
  };
  Kind kind;
  std::string detail;
};

// What one side of a pairing presents and expects. Certificates are DER; the private key is
// PEM text whose first private-key block ("RSA PRIVATE KEY", "PRIVATE KEY" or
// "EC PRIVATE KEY") is used.
struct TlsIdentity {
  std::span<const std::uint8_t> certificate;
  std::span<const std::uint8_t> private_key_pem;
  // Added as the trust anchor (it only shapes the signature schemes offered).
  std::span<const std::uint8_t> trust_anchor;
  // The certificate whose public key the peer must present. Names, issuers and dates are not
  // checked: phones present self-issued certificates whose only tie to the pairing is the key.
  std::span<const std::uint8_t> pinned_peer_certificate;
};

// A TLS 1.2/1.3 context for one switch to TLS. A client presents the identity when asked; a
// server asks for the client's certificate and requires it.
std::expected<SslContext, TlsConfigError> make_pinned_tls_context(TlsRole role, const TlsIdentity& identity);

// The process-wide one-time TLS set-up.
void ensure_crypto_provider();

}  // namespace phonewire
