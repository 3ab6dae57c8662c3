#pragma once

#include <optional>
#include <span>
#include <string>

#include "phonewire/error.hpp"
#include "phonewire/pairing/pem.hpp"
#include "plist/value.hpp"

namespace phonewire::pairing {

// A pair record as stored: certificates as PEM text (or bytes that become PEM), the keys as stored.
struct RawPairingFile {
  ByteBuffer device_certificate;
  ByteBuffer host_private_key;
  ByteBuffer host_certificate;
  ByteBuffer root_private_key;
  ByteBuffer root_certificate;
  std::string system_buid;
  std::string host_id;
  std::optional<ByteBuffer> escrow_bag;
  std::string wifi_mac_address;
  std::optional<std::string> udid;

  friend bool operator==(const RawPairingFile&, const RawPairingFile&) = default;
};

// Everything this computer needs to talk to one phone that trusts it. The certificates are DER;
// the private keys are carried as stored (normally PEM text) and read by the TLS set-up.
struct PairingFile {
  ByteBuffer device_certificate;
  ByteBuffer host_private_key;
  ByteBuffer host_certificate;
  ByteBuffer root_private_key;
  ByteBuffer root_certificate;
  std::string system_buid;
  std::string host_id;
  std::optional<ByteBuffer> escrow_bag;
  std::string wifi_mac_address;
  std::optional<std::string> udid;

  // The record with its private keys and escrow bag replaced by placeholders.
  std::string debug() const;
  friend bool operator==(const PairingFile&, const PairingFile&) = default;
};

// Reads the stored form from a dictionary. Unknown keys are ignored; required keys are checked
// in their declared order; a string field also takes data holding UTF-8 text.
plist::Result<RawPairingFile> read_raw_pairing_file(const plist::Value& value);

// Reads a stored record in XML or binary form. A listed key named twice fails the read.
PhonewireResult<PairingFile> pairing_file_from_bytes(std::span<const std::uint8_t> bytes);
// Reads a record from a dictionary already in memory (the one pairing has just built).
PhonewireResult<PairingFile> pairing_file_from_value(const plist::Value& value);
// The stored form as an XML property list, keys in their declared order, absent optionals left out.
PhonewireResult<ByteBuffer> pairing_file_to_bytes(PairingFile file);

std::expected<PairingFile, PemError> raw_to_pairing_file(RawPairingFile raw);
RawPairingFile pairing_file_to_raw(PairingFile file);

}  // namespace phonewire::pairing
