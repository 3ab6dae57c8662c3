/*
 * Simulates the phone's side of pairing. PairingState::answer_pair checks a Pair request, plays
 * out the scripted trust dialog, and on acceptance stores a TLS server context for the requesting
 * host, keyed by HostID. set_session_host then picks which trusted host a session uses, and
 * session_context returns that host's context. All state sits under one mutex, so requests and
 * test scripting may come from different threads.
 */
#include "pairing.hpp"

#include <string_view>

#include "base/log/log.hpp"
#include "phonewire/pairing/pem.hpp"
#include "phonewire/tls.hpp"

namespace phonesim {
namespace {

constexpr const char* kLogTarget = "phonesim::pairing";

const plist::Data* data_of(const plist::Dictionary& dict, std::string_view key) {
  const plist::Value* value = dict.find(key);
  return value != nullptr ? value->as_data() : nullptr;
}

const std::string* text_of(const plist::Dictionary& dict, std::string_view key) {
  const plist::Value* value = dict.find(key);
  return value != nullptr ? value->as_string() : nullptr;
}

std::optional<phonewire::pairing::ByteBuffer> certificate_der(const plist::Data& pem) {
  auto der = phonewire::pairing::pem_first_section(
      std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()), "CERTIFICATE");
  if (!der) return std::nullopt;
  return std::move(*der);
}

// The TLS context that admits the host of an accepted Pair request; none when the request's
// record is not one a phone could accept.
std::optional<phonewire::SslContext> host_context(const PhoneIdentity& identity, const plist::Dictionary& record) {
  const plist::Data* host = data_of(record, "HostCertificate");
  const plist::Data* root = data_of(record, "RootCertificate");
  if (host == nullptr || root == nullptr) return std::nullopt;
  auto host_der = certificate_der(*host);
  auto root_der = certificate_der(*root);
  if (!host_der || !root_der) return std::nullopt;
  // Combines the phone's device certificate and private key with the root and host certificates
  // taken from the request, each converted to DER.
  auto context = phonewire::make_pinned_tls_context(
      phonewire::TlsRole::server, phonewire::TlsIdentity{identity.pair_record.device_certificate,
                                                         identity.phone_private_key, *root_der, *host_der});
  if (!context) return std::nullopt;
  return std::move(*context);
}

}  // namespace

void PairingState::answer_pair(const PhoneIdentity& identity, const plist::Dictionary& request,
                               plist::Dictionary& answer) {
  std::lock_guard lock(mutex_);
  // Counted before validation, so malformed requests are included in pair_requests.
  ++pair_requests_;
  const plist::Value* record_value = request.find("PairRecord");
  const plist::Dictionary* record = record_value != nullptr ? record_value->as_dictionary() : nullptr;
  const std::string* host_id = record != nullptr ? text_of(*record, "HostID") : nullptr;
  // A PairRecord dictionary with a textual HostID and a textual ProtocolVersion are both required.
  if (host_id == nullptr || text_of(request, "ProtocolVersion") == nullptr) {
    answer.insert("Error", "InvalidPairRecord");
    return;
  }
  // Example: with pending_rounds 2, the first two valid requests get PairingDialogResponsePending
  // and the third gets the scripted answer. Invalid requests consume no rounds.
  if (pending_seen_ < script_.pending_rounds) {
    ++pending_seen_;
    answer.insert("Error", "PairingDialogResponsePending");
    return;
  }
  switch (script_.answer) {
    case TrustAnswer::decline: answer.insert("Error", "UserDeniedPairing"); return;
    case TrustAnswer::locked: answer.insert("Error", "PasswordProtected"); return;
    case TrustAnswer::accept: break;
  }
  auto context = host_context(identity, *record);
  if (!context) {
    answer.insert("Error", "InvalidPairRecord");
    return;
  }
  // A later accepted request from the same HostID replaces the stored context.
  trusted_hosts_[*host_id] = std::move(*context);
  KLOG(info, kLogTarget, "Phone trusts a new host", {"host_id", *host_id});
  // The escrow bag is a fixed 32 bytes, all of one value, and is the same for every host.
  answer.insert("EscrowBag", plist::Data(32, 0xE5));
}

bool PairingState::trusts(const std::string& host_id) const {
  std::lock_guard lock(mutex_);
  return trusted_hosts_.contains(host_id);
}

void PairingState::set_session_host(const std::string& host_id) {
  std::lock_guard lock(mutex_);
  session_host_ = host_id;
}

std::optional<phonewire::SslContext> PairingState::session_context() const {
  std::lock_guard lock(mutex_);
  const auto found = trusted_hosts_.find(session_host_);
  if (found == trusted_hosts_.end()) return std::nullopt;
  return found->second;
}

void PairingState::set_answer(TrustAnswer answer, std::uint32_t pending_rounds) {
  std::lock_guard lock(mutex_);
  script_.answer = answer;
  script_.pending_rounds = pending_rounds;
  // Resetting the count makes a new script replay its pending rounds from the start.
  pending_seen_ = 0;
}

std::size_t PairingState::pair_requests() const {
  std::lock_guard lock(mutex_);
  return pair_requests_;
}

plist::Data unreadable_pair_record() {
  // Well-formed XML plist whose root is a string rather than a dictionary.
  constexpr std::string_view text = "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>not a record</string></plist>";
  return plist::Data(text.begin(), text.end());
}

}  // namespace phonesim
