/*
 * Builds each simulated phone's pairing identity: a pair record, its serialized bytes, and two TLS
 * server contexts, one presenting the phone's certificate and one a stranger's certificate for
 * another key. RSA keys and certificates are generated once per process, on the first successful
 * call to phone_identity under a static mutex, and reused for every phone. Each call then fills
 * only a per-UDID pair record and builds the contexts from it. If generating the keys fails
 * nothing is cached, so the next call tries again.
 */
#include "identity.hpp"

#include <optional>
#include <mutex>

#include <openssl/x509.h>

#include "base/clock.hpp"
#include "phonewire/pairing/certificate_authority.hpp"
#include "phonewire/pairing/pem.hpp"

namespace phonesim {
namespace {

using phonewire::pairing::ByteBuffer;
using phonewire::pairing::RsaPrivateKey;

// For an RSA key i2d_PublicKey yields the PKCS#1 structure, hence the "RSA PUBLIC KEY" label;
// OpenSSL allocates `der` because it starts null, and it is freed once encoded.
std::expected<ByteBuffer, std::string> public_key_pkcs1_pem(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PublicKey(key, &der);
  if (length <= 0) return std::unexpected("cannot encode the phone's public key");
  const std::string pem = phonewire::pairing::pem_encode(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)), "RSA PUBLIC KEY");
  OPENSSL_free(der);
  return ByteBuffer(pem.begin(), pem.end());
}

std::expected<ByteBuffer, std::string> private_key_pem(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key, &der);
  if (length <= 0) return std::unexpected("cannot encode a private key");
  const std::string pem = phonewire::pairing::pem_encode(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)), "RSA PRIVATE KEY");
  // The DER holds the private key, so it is zeroed before being freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return ByteBuffer(pem.begin(), pem.end());
}

// Only the first CERTIFICATE section of the PEM is kept, as DER.
std::expected<ByteBuffer, std::string> certificate_der(std::string_view pem) {
  auto der = phonewire::pairing::pem_first_section(pem, "CERTIFICATE");
  if (!der) return std::unexpected(der.error().message);
  return std::move(*der);
}

// The context presents the given certificate and key and pins the peer to the record's root and
// host certificates.
std::expected<phonewire::SslContext, std::string> server_context(const ByteBuffer& certificate, const ByteBuffer& key,
                                                                 const phonewire::pairing::PairingFile& record) {
  auto context = phonewire::make_pinned_tls_context(
      phonewire::TlsRole::server,
      phonewire::TlsIdentity{certificate, key, record.root_certificate, record.host_certificate});
  if (!context) return std::unexpected("phone TLS context: " + context.error().detail);
  return std::move(*context);
}

// Keys and certificates every simulated phone shares: making RSA keys is slow, and a test peer
// gains nothing from a key per phone. Pair records still differ per phone (UDID, host ID).
struct KeyMaterial {
  ByteBuffer device_certificate;
  ByteBuffer root_certificate;
  ByteBuffer host_private_key;
  ByteBuffer phone_private_key;
  ByteBuffer phone_public_key;
  ByteBuffer stranger_certificate;
  ByteBuffer stranger_private_key;
};

std::expected<KeyMaterial, std::string> make_key_material() {
  const auto& clock = *korvane::base::system_clock();
  auto phone_key = RsaPrivateKey::generate();
  if (!phone_key) return std::unexpected(phone_key.error().message);
  auto phone_public = public_key_pkcs1_pem(phone_key->get());
  if (!phone_public) return std::unexpected(phone_public.error());
  auto certificates = phonewire::pairing::generate_pairing_certificates(*phone_public, std::nullopt, clock);
  if (!certificates) return std::unexpected(certificates.error().message);
  const auto text = [](const ByteBuffer& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  auto device_der = certificate_der(text(certificates->device_certificate));
  auto root_der = certificate_der(text(certificates->root_certificate));
  // Either unreadable certificate gives the same error.
  if (!device_der || !root_der) return std::unexpected("pairing certificates unreadable");
  auto phone_private = private_key_pem(phone_key->get());
  if (!phone_private) return std::unexpected(phone_private.error());

  // A stranger: a certificate named "Device" for another key.
  auto stranger_key = RsaPrivateKey::generate();
  if (!stranger_key) return std::unexpected(stranger_key.error().message);
  // The stranger's certificate carries the same "Device" name but another key, so a TLS context
  // built from it does not match the pair record.
  auto stranger = phonewire::pairing::build_certificate(*stranger_key, stranger_key->get(), "Device", clock);
  if (!stranger) return std::unexpected(stranger.error().message);
  unsigned char* der = nullptr;
  const int length = i2d_X509(stranger->get(), &der);
  if (length <= 0) return std::unexpected("cannot encode the stranger certificate");
  ByteBuffer stranger_der(der, der + length);
  OPENSSL_free(der);
  auto stranger_private = private_key_pem(stranger_key->get());
  if (!stranger_private) return std::unexpected(stranger_private.error());

  // Fields are listed in KeyMaterial's declaration order; the host key is copied out of
  // `certificates` rather than moved.
  return KeyMaterial{std::move(*device_der),    std::move(*root_der),     certificates->host_private_key,
                     std::move(*phone_private), std::move(*phone_public), std::move(stranger_der),
                     std::move(*stranger_private)};
}

std::expected<std::shared_ptr<const PhoneIdentity>, std::string> make_identity(const KeyMaterial& keys,
                                                                                const std::string& udid,
                                                                                const std::string& buid) {
  auto identity = std::make_shared<PhoneIdentity>();
  auto& record = identity->pair_record;
  record.device_certificate = keys.device_certificate;
  // The root certificate serves as both host and root certificate, and the host private key as
  // both host and root private key.
  record.host_certificate = keys.root_certificate;
  record.root_certificate = keys.root_certificate;
  record.host_private_key = keys.host_private_key;
  record.root_private_key = keys.host_private_key;
  record.system_buid = buid;
  // The host ID follows the UDID ("HOST-abc" for UDID "abc"), so records differ per phone while
  // the Wi-Fi MAC is the same for all.
  record.host_id = "HOST-" + udid;
  record.wifi_mac_address = "02:00:00:00:00:01";
  record.udid = udid;
  auto bytes = phonewire::pairing::pairing_file_to_bytes(record);
  if (!bytes) return std::unexpected(bytes.error().display());
  identity->pair_record_bytes = std::move(*bytes);

  // Both contexts pin the same record; only the presented certificate and key differ.
  auto paired = server_context(keys.device_certificate, keys.phone_private_key, record);
  if (!paired) return std::unexpected(paired.error());
  identity->server_context = std::move(*paired);
  auto mismatched = server_context(keys.stranger_certificate, keys.stranger_private_key, record);
  if (!mismatched) return std::unexpected(mismatched.error());
  identity->mismatched_server_context = std::move(*mismatched);
  identity->device_public_key = keys.phone_public_key;
  identity->phone_private_key = keys.phone_private_key;
  return std::shared_ptr<const PhoneIdentity>(std::move(identity));
}

}  // namespace

std::expected<std::shared_ptr<const PhoneIdentity>, std::string> phone_identity(const std::string& udid,
                                                                                 const std::string& buid) {
  // Statics live for the process; the lock also serializes make_identity, so concurrent first
  // calls generate the key material once.
  static std::mutex mutex;
  static std::optional<KeyMaterial> keys;
  std::lock_guard lock(mutex);
  // A failed generation leaves `keys` empty, so a later call retries.
  if (!keys) {
    auto made = make_key_material();
    if (!made) return std::unexpected(made.error());
    keys = std::move(*made);
  }
  return make_identity(*keys, udid, buid);
}

}  // namespace phonesim
