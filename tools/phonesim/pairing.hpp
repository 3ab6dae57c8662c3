#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "identity.hpp"
#include "phonewire/tls_stream.hpp"
#include "plist/value.hpp"

namespace phonesim {

// How the phone's user answers the trust dialog once it has been shown long enough.
enum class TrustAnswer { accept, decline, locked };

// How the simulated phone answers lockdown's Pair request, and what the multiplexer holds for
// it before any pairing.
struct PairingScript {
  // Pair requests answered "PairingDialogResponsePending" before the user's answer.
  std::uint32_t pending_rounds = 0;
  TrustAnswer answer = TrustAnswer::accept;
  // The multiplexer's stored record for the phone is bytes that are no pair record.
  bool unreadable_record = false;
};

// What one phone remembers of pairing while the simulator runs: the Pair requests it has seen,
// the answer it gives, and the hosts it trusts (each with the TLS context that admits it). Safe
// to use from any thread.
class PairingState {
 public:
  explicit PairingState(PairingScript script) : script_(script) {}

  // Answers one Pair request into `answer` (which already carries "Request"): an "Error" while
  // the dialog is pending, on a decline or on a locked phone; an "EscrowBag" when accepted, after
  // which the host is trusted.
  void answer_pair(const PhoneIdentity& identity, const plist::Dictionary& request, plist::Dictionary& answer);

  // Whether a host identifier belongs to a host this phone accepted.
  bool trusts(const std::string& host_id) const;
  // Notes the host of the latest lockdown session; services that switch to TLS admit it.
  void set_session_host(const std::string& host_id);
  // The server context for the latest session's host when it is one the phone accepted.
  std::optional<phonewire::SslContext> session_context() const;

  // Run-time control: the answer from the next Pair request on (pending rounds start again).
  void set_answer(TrustAnswer answer, std::uint32_t pending_rounds);
  std::size_t pair_requests() const;

 private:
  mutable std::mutex mutex_;
  PairingScript script_;
  std::uint32_t pending_seen_ = 0;
  std::size_t pair_requests_ = 0;
  std::map<std::string, phonewire::SslContext> trusted_hosts_;
  std::string session_host_;
};

// The multiplexer's record for a phone whose script asks for an unreadable one.
plist::Data unreadable_pair_record();

}  // namespace phonesim
