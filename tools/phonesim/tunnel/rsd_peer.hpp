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

// An answer listing `services` (name to port) with the usual companion keys.
phonewire::xpc::XPCObject make_rsd_answer(const std::map<std::string, std::uint16_t>& services);

// Answers the first Handshake request on stream 1 with a message whose body is `answer`,
// preceded by the two filler messages a phone sends first.
ServiceHandler rsd_service(phonewire::xpc::XPCObject answer, std::shared_ptr<RsdPeerLog> log);

}  // namespace phonesim::tunnel
