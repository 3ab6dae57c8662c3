/*
 * Builds OpenSSL contexts that accept a peer by its public key alone. make_pinned_tls_context
 * creates a client or server context, adds the trust anchor, loads our certificate with the first
 * private key found in the PEM text, and takes the public key of the pinned peer certificate. That
 * key is stored in a context ex-data slot whose free callback releases it with the context, and it
 * is also handed to verify_pinned_key, which stands in for OpenSSL's chain verification.
 * ensure_crypto_provider initialises the library once per process.
 */
#include "phonewire/tls.hpp"

#include <memory>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/log/log.hpp"
#include "phonewire/pairing/openssl_handles.hpp"

namespace phonewire {
namespace {

// One deleter type with an overload per OpenSSL type, so each handle alias and the SslContext
// built below share it.
struct Free {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using X509Ptr = std::unique_ptr<X509, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;


// Accepts only input that is exactly one certificate: with trailing bytes, d2i stops short of the
// end, the pointer check fails and the result is null.
X509Ptr certificate_from_der(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

// The first private-key block of a PEM text; other blocks are skipped.
std::expected<KeyPtr, std::string> first_private_key(std::span<const std::uint8_t> pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // Reaching the end of the text makes PEM_read_bio queue an error; popping to the mark drops
    // it, so later error reports do not pick it up.
    ERR_set_mark();
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      ERR_pop_to_mark();
      return std::unexpected("no private key block found");
    }
    ERR_clear_last_mark();
    const std::string label = name;
    KeyPtr key;
    // The label is tested again after the buffers are freed, because the key must be decoded from
    // `data` before it is wiped; blocks with other labels, such as certificates, are freed and
    // skipped.
    if (label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY") {
      const unsigned char* p = data;
      key.reset(d2i_AutoPrivateKey(nullptr, &p, length));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    // Wipes the key bytes before freeing them.
    OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    if (label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY") {
      if (!key) return std::unexpected(pairing::openssl_error("private key block does not decode"));
      return key;
    }
  }
}

// Accepts the peer exactly when its leaf certificate carries the pinned public key.
int verify_pinned_key(X509_STORE_CTX* store, void* pinned_key) {
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // A missing leaf or key is refused like a mismatch.
  EVP_PKEY* presented = leaf != nullptr ? X509_get0_pubkey(leaf) : nullptr;
  if (presented != nullptr && EVP_PKEY_eq(presented, static_cast<EVP_PKEY*>(pinned_key)) == 1) return 1;
  set_peer_refusal_reason(store, "the peer's certificate key does not match the pair record");
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// Keeps the pinned key alive as long as the context.
int pinned_key_slot() {
  // Created once per process; its free callback releases the pinned key when the context is freed.
  static const int slot = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* key, CRYPTO_EX_DATA*, int, long, void*) { EVP_PKEY_free(static_cast<EVP_PKEY*>(key)); });
  return slot;
}

}  // namespace

void ensure_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    KLOG(debug, "phonewire", "Using OpenSSL as the TLS crypto back end", {"version", OpenSSL_version(OPENSSL_VERSION)});
    OPENSSL_init_ssl(0, nullptr);
  });
}

std::expected<SslContext, TlsConfigError> make_pinned_tls_context(TlsRole role, const TlsIdentity& identity) {
  using Kind = TlsConfigError::Kind;
  // Starts from an empty error queue, so a failure reports only errors from this build.
  ERR_clear_error();
  SslContext context(SSL_CTX_new(role == TlsRole::client ? TLS_client_method() : TLS_server_method()), Free{});
  if (!context) return std::unexpected(TlsConfigError{Kind::identity_refused, pairing::openssl_error("cannot create a TLS context")});
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Pair records made by older hosts hold SHA-1-signed certificates and 1024-bit keys, which the
  // library's default security level refuses before any handshake. Trust comes from the pinned
  // key checked below, not from the strength of the certificates.
  SSL_CTX_set_security_level(ctx, 0);

  X509Ptr anchor = certificate_from_der(identity.trust_anchor);
  if (!anchor || X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), anchor.get()) != 1) {
    return std::unexpected(TlsConfigError{Kind::anchor_refused, pairing::openssl_error("root certificate refused")});
  }
  auto key = first_private_key(identity.private_key_pem);
  if (!key) return std::unexpected(TlsConfigError{Kind::no_private_key, key.error()});
  X509Ptr own = certificate_from_der(identity.certificate);
  // SSL_CTX_check_private_key refuses a key that does not belong to the certificate.
  if (!own || SSL_CTX_use_certificate(ctx, own.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key->get()) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(TlsConfigError{Kind::identity_refused, pairing::openssl_error("certificate and key refused")});
  }
  X509Ptr peer = certificate_from_der(identity.pinned_peer_certificate);
  // X509_get_pubkey returns a new reference, which the ex-data slot then owns.
  EVP_PKEY* pinned = peer ? X509_get_pubkey(peer.get()) : nullptr;
  if (pinned == nullptr) {
    return std::unexpected(TlsConfigError{Kind::peer_refused, pairing::openssl_error("device certificate unreadable")});
  }
  SSL_CTX_set_ex_data(ctx, pinned_key_slot(), pinned);
  // The same key serves as the callback's argument; the slot keeps it alive for it.
  SSL_CTX_set_cert_verify_callback(ctx, verify_pinned_key, pinned);
  int mode = SSL_VERIFY_PEER;
  // A server also fails the handshake when the client sends no certificate.
  if (role == TlsRole::server) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(ctx, mode, nullptr);
  return context;
}

}  // namespace phonewire
