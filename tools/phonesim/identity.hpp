#pragma once

#include <memory>
#include <string>

#include "phonewire/pairing/pairing_file.hpp"
#include "phonewire/tls.hpp"

namespace phonesim {

// One simulated phone's keys and the pair record a host holds for it: the phone's RSA key, the
// host key and root certificate made by the pairing certificate authority, and the TLS server
// contexts lockdown and services use (one with the paired certificate, one with a stranger's
// certificate for the mismatch fault).
struct PhoneIdentity {
  phonewire::pairing::PairingFile pair_record;
  phonewire::pairing::ByteBuffer pair_record_bytes;
  phonewire::SslContext server_context;
  phonewire::SslContext mismatched_server_context;
  // What pairing needs of the phone: its public key as lockdown hands it out ("RSA PUBLIC KEY"
  // PEM) and its private key, for the TLS contexts of hosts that pair anew.
  phonewire::pairing::ByteBuffer device_public_key;
  phonewire::pairing::ByteBuffer phone_private_key;
};

// The identity of the phone with this UDID. Making keys is slow, so every simulated phone of
// the process shares one set of keys; the pair record is the phone's own.
std::expected<std::shared_ptr<const PhoneIdentity>, std::string> phone_identity(const std::string& udid,
                                                                                 const std::string& buid);

}  // namespace phonesim
