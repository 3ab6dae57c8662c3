#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "phonewire/device_socket.hpp"
#include "phonewire/xpc/wire_error.hpp"
#include "phonewire/xpc/xpc_object.hpp"
#include "plist/value.hpp"

// The phone's remote service directory: one Handshake exchange over RemoteXPC that lists the
// services inside the tunnel and their ports.
namespace phonewire::services {

inline constexpr std::uint64_t kRsdMessagingProtocolVersion = 7;
inline constexpr std::uint64_t kRemoteXpcVersionFlags = 0x0100000000000006;

struct RsdService {
  std::string entitlement;
  std::uint16_t port = 0;
  bool uses_remote_xpc = false;
  std::optional<std::vector<std::string>> features;
  std::optional<std::int64_t> service_version;
};

struct RsdHandshake {
  std::map<std::string, RsdService> services;
  std::int64_t messaging_protocol_version = 0;
  std::string uuid;                    // as the phone sent it
  plist::Dictionary properties;        // the answer's "Properties", copied
};

// The Handshake request carrying `uuid`.
xpc::XPCObject build_handshake_request(const xpc::XPCUuid& uuid);
// A new random version-4 UUID from the operating system's random source.
xpc::XPCUuid random_uuid_v4();
// Reads the directory's answer, converted to a property-list value; malformed service entries
// are logged and left out.
std::expected<RsdHandshake, xpc::WireError> read_handshake_answer(const plist::Value& answer);
// A port text: an optional "+", then decimal digits only, at most 65535.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// Runs the whole exchange on a connection to the RSD port; the connection is closed at the end,
// whatever the outcome.
asio::awaitable<std::expected<RsdHandshake, xpc::WireError>> rsd_handshake(DeviceSocketPtr socket);

}  // namespace phonewire::services
