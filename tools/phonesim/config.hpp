#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "image_mounter.hpp"
#include "pairing.hpp"
#include "plist/value.hpp"

namespace phonesim {

// What can go wrong with one simulated phone.
struct PhoneFaults {
  // Lockdown requests ("GetValue", "StartSession", "StartService", "Pair", …) answered with
  // {"Error": text} instead of their normal answer.
  std::map<std::string, std::string> lockdown_errors;
  // GetValue keys answered with {"Error": text}.
  std::map<std::string, std::string> get_value_errors;
  // Phone ports whose multiplexer Connect is answered with this "Number" instead of 0.
  std::map<std::uint16_t, std::int64_t> connect_results;
  // Multiplexer message types and lockdown requests after which the connection is dropped
  // without an answer.
  std::set<std::string> drop_on;
  // Lockdown requests that are read and never answered; the connection stays open.
  std::set<std::string> silent_on;
  // Delay before every answer, in milliseconds.
  std::uint32_t delay_ms = 0;
  // The phone presents a certificate whose key is not the pair record's.
  bool tls_mismatch = false;
  // StartService for these services (by name) answered with {"Error": text}.
  std::map<std::string, std::string> service_errors;
  // Every Developer Mode request answered with {"Error": text}.
  std::optional<std::string> amfi_error;
  // The heartbeat falls silent after sending this many Marcos (0: silent from the start) and
  // keeps the connection open.
  std::optional<std::uint32_t> heartbeat_silent_after;
  // The heartbeat closes its connection after sending this many Marcos.
  std::optional<std::uint32_t> heartbeat_close_after;
  // The image mounter's injected errors and statuses.
  ImageMounterFaults image_mounter;
};

// How the phone answers the computer's tunnel handshake.
enum class HandshakeFault { none, close, garbage };

// The phone's developer tunnel (the CoreDeviceProxy service) and what runs inside it.
struct TunnelConfig {
  bool enabled = true;
  std::string phone_address;     // the phone's tunnel address, sent as "serverAddress"
  std::string computer_address;  // the computer's, sent as "clientParameters"."address"
  std::string netmask = "ffff:ffff:ffff:ffff::";
  std::uint16_t mtu = 1500;
  std::uint16_t rsd_port = 58783;
  // The instruments hub's port inside the tunnel, and whether the directory lists it before a
  // disk image is mounted (a phone without its developer disk image does not; after a mount
  // every phone does).
  std::uint16_t instruments_port = 50101;
  bool list_instruments = true;
  // Further directory entries (name to port); nothing listens on them.
  std::map<std::string, std::uint16_t> services;
  // The directory's answer as some phones word it: "UUID" typed as a UUID rather than text, and
  // null values where a service's entitlement, features or a port would be.
  bool directory_uuid_typed = false;
  bool directory_null_fields = false;
  // An echo service inside the tunnel (0: none).
  std::uint16_t echo_port = 0;
  // Ports whose connection attempts are never answered.
  std::set<std::uint16_t> silent_ports;
  // "close": the handshake request is read and the connection closed unanswered; "garbage": it
  // is answered with a frame whose body is not JSON.
  HandshakeFault handshake_fault = HandshakeFault::none;
};

struct PhoneConfig {
  std::string udid;
  std::uint32_t device_id = 1;
  // "USB", "Network" or any other text (passed through as the connection type).
  std::string connection_type = "USB";
  // For "Network": the phone's address, sent as a socket-address structure.
  std::optional<std::string> network_address;
  // Whether the daemon holds a pair record for this phone.
  bool paired = true;
  // The pair record holds an older host's keys: a 1024-bit key and a SHA-1-signed certificate.
  bool legacy_host_keys = false;
  // Lockdown values by key ("ProductVersion", "DeviceName", …); "UniqueDeviceID" defaults to the
  // UDID.
  plist::Dictionary values;
  PhoneFaults faults;
  // How the phone answers Pair, and what the multiplexer holds for it.
  PairingScript pairing;
  // Addresses default to fd35:<device id>::1 (phone) and ::2 (computer).
  TunnelConfig tunnel;
};

// Most phones one phonesim serves: each needs a tunnel of its own, and one process runs at most
// this many at once.
inline constexpr std::size_t kMaxPhones = 255;

struct SimConfig {
  std::string buid = "00000000-0000-0000-0000-00000000B01D";
  std::vector<PhoneConfig> phones;
};

// One phone with sensible defaults (an iPhone on iOS 17.4 attached by USB).
PhoneConfig default_phone(std::string udid, std::uint32_t device_id);

// Reads the JSON configuration:
// {"buid": "...", "phones": [{"udid": "...", "device_id": 1, "connection": "USB",
//   "network_address": "192.168.1.20", "paired": true, "values": {"ProductVersion": "17.4"},
//   "faults": {"lockdown_errors": {"StartSession": "PasswordProtected"},
//              "get_value_errors": {"UniqueDeviceID": "MissingValue"},
//              "connect_results": {"62078": 3}, "drop_on": ["ListDevices"], "silent_on": ["GetValue"],
//              "delay_ms": 20, "tls_mismatch": false,
//              "service_errors": {"com.apple.internal.devicecompute.CoreDeviceProxy": "InvalidService"},
//              "amfi_error": "MalformedCommand",
//              "heartbeat_silent_after": 1, "heartbeat_close_after": 3,
//              "image_mounter": {"errors": {"MountImage": "DeviceLocked"},
//                                "statuses": {"ReceiveBytes": "Busy"}}},
//   "pairing": {"pending_rounds": 2, "answer": "accept", "unreadable_record": false},
//   "tunnel": {"enabled": true, "phone_address": "fd35:1::1", "computer_address": "fd35:1::2",
//              "netmask": "ffff:ffff:ffff:ffff::", "mtu": 1500, "rsd_port": 58783,
//              "instruments_port": 50101, "list_instruments": true,
//              "services": {"com.apple.mobile.lockdown.remote.trusted": 50102},
//              "echo_port": 7, "silent_ports": [4444], "handshake_fault": "close"}}]}
// Values are strings, integers, booleans or nested objects of those; "HeartbeatInterval"
// (seconds between Marcos) and "DeveloperModeStatus" (what the Developer Mode status request
// answers until Simulator::set_developer_mode) shape the services. "handshake_fault" is "none",
// "close" or "garbage"; the pairing "answer" is "accept", "decline" or "locked". More than
// kMaxPhones phones are refused.
std::expected<SimConfig, std::string> parse_config(std::string_view json_text);

}  // namespace phonesim
