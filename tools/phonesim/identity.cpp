#include "identity.hpp"

#include <map>
#include <mutex>

#include <openssl/x509.h>

#include "base/clock.hpp"
#include "phonewire/pairing/certificate_authority.hpp"
#include "phonewire/pairing/pem.hpp"

namespace phonesim {
namespace {

using phonewire::pairing::ByteBuffer;
using phonewire::pairing::RsaPrivateKey;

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
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return ByteBuffer(pem.begin(), pem.end());
}

std::expected<ByteBuffer, std::string> certificate_der(std::string_view pem) {
  auto der = phonewire::pairing::pem_first_section(pem, "CERTIFICATE");
  if (!der) return std::unexpected(der.error().message);
  return std::move(*der);
}

std::expected<phonewire::SslContext, std::string> server_context(const ByteBuffer& certificate, const ByteBuffer& key,
                                                                 const phonewire::pairing::PairingFile& record) {
  auto context = phonewire::make_pinned_tls_context(
      phonewire::TlsRole::server,
      phonewire::TlsIdentity{certificate, key, record.root_certificate, record.host_certificate});
  if (!context) return std::unexpected("phone TLS context: " + context.error().detail);
  return std::move(*context);
}

std::expected<std::shared_ptr<const PhoneIdentity>, std::string> make_identity(const std::string& udid,
                                                                                const std::string& buid) {
  const auto& clock = *korvane::base::system_clock();
  auto phone_key = RsaPrivateKey::generate();
  if (!phone_key) return std::unexpected(phone_key.error().message);
  auto phone_public = public_key_pkcs1_pem(phone_key->get());
  if (!phone_public) return std::unexpected(phone_public.error());
  auto certificates = phonewire::pairing::generate_pairing_certificates(*phone_public, std::nullopt, clock);
  if (!certificates) return std::unexpected(certificates.error().message);

  auto identity = std::make_shared<PhoneIdentity>();
  auto& record = identity->pair_record;
  const auto text = [](const ByteBuffer& bytes) { return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()); };
  auto device_der = certificate_der(text(certificates->device_certificate));
  auto root_der = certificate_der(text(certificates->root_certificate));
  if (!device_der || !root_der) return std::unexpected("pairing certificates unreadable");
  record.device_certificate = *device_der;
  record.host_certificate = *root_der;
  record.root_certificate = *root_der;
  record.host_private_key = certificates->host_private_key;
  record.root_private_key = certificates->host_private_key;
  record.system_buid = buid;
  record.host_id = "HOST-" + udid;
  record.wifi_mac_address = "02:00:00:00:00:01";
  record.udid = udid;
  auto bytes = phonewire::pairing::pairing_file_to_bytes(record);
  if (!bytes) return std::unexpected(bytes.error().display());
  identity->pair_record_bytes = std::move(*bytes);

  auto phone_private = private_key_pem(phone_key->get());
  if (!phone_private) return std::unexpected(phone_private.error());
  auto paired = server_context(record.device_certificate, *phone_private, record);
  if (!paired) return std::unexpected(paired.error());
  identity->server_context = std::move(*paired);

  // A stranger: a certificate named "Device" for another key.
  auto stranger_key = RsaPrivateKey::generate();
  if (!stranger_key) return std::unexpected(stranger_key.error().message);
  auto stranger_certificate = phonewire::pairing::build_certificate(*stranger_key, stranger_key->get(), "Device", clock);
  if (!stranger_certificate) return std::unexpected(stranger_certificate.error().message);
  unsigned char* der = nullptr;
  const int length = i2d_X509(stranger_certificate->get(), &der);
  if (length <= 0) return std::unexpected("cannot encode the stranger certificate");
  const ByteBuffer stranger_der(der, der + length);
  OPENSSL_free(der);
  auto stranger_private = private_key_pem(stranger_key->get());
  if (!stranger_private) return std::unexpected(stranger_private.error());
  auto mismatched = server_context(stranger_der, *stranger_private, record);
  if (!mismatched) return std::unexpected(mismatched.error());
  identity->mismatched_server_context = std::move(*mismatched);
  return std::shared_ptr<const PhoneIdentity>(std::move(identity));
}

}  // namespace

std::expected<std::shared_ptr<const PhoneIdentity>, std::string> phone_identity(const std::string& udid,
                                                                                 const std::string& buid) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::shared_ptr<const PhoneIdentity>> made;
  std::lock_guard lock(mutex);
  const auto key = std::make_pair(udid, buid);
  if (auto it = made.find(key); it != made.end()) return it->second;
  auto identity = make_identity(udid, buid);
  if (identity) made.emplace(key, *identity);
  return identity;
}

}  // namespace phonesim
