#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "phonesim/tunnel/lwip_peer.hpp"
#include "phonewire/xpc/xpc_object.hpp"

// The phone's remote service directory for tests: HTTP/2 served by nghttp2, an independent
// implementation, with RemoteXPC messages on top.
namespace phonesim::tunnel {

struct RsdPeerLog {
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, phonewire::xpc::XPCMessage>> received;  // stream, message
};

// How the answer is worded. Phones differ: some type "UUID" as a UUID, and some send null where
// a service's entitlement, its features or a port would be.
struct RsdAnswerForm {
  bool uuid_typed = false;
  // Every listed service gets a null "Entitlement" and "Features", the answer's "Properties" a
  // null "HardwareModel", and kNullPortService is listed with a null "Port".
  bool null_fields = false;
};
inline constexpr const char* kNullPortService = "com.apple.internal.null-port";
inline constexpr phonewire::xpc::XPCUuid kDirectoryUuid = {0x5b, 0x7d, 0x1c, 0x52, 0x3a, 0x5e, 0x4f, 0x0a,
                                                           0x9c, 0x1d, 0x8e, 0x2f, 0x6a, 0x4b, 0x3c, 0x21};

// An answer listing `services` (name to port) with the usual companion keys.
phonewire::xpc::XPCObject make_rsd_answer(const std::map<std::string, std::uint16_t>& services, RsdAnswerForm form = {});

// Answers the first Handshake request on stream 1 with a message whose body is `answer`,
// preceded by the two filler messages a phone sends first.
ServiceHandler rsd_service(phonewire::xpc::XPCObject answer, std::shared_ptr<RsdPeerLog> log);

}  // namespace phonesim::tunnel
