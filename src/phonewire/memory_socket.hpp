#pragma once

#include <utility>

#include "phonewire/device_socket.hpp"

namespace phonewire {

// Two connected in-memory sockets: what one writes the other reads. Used where a stream runs
// inside the process (tests, and protocol peers that share the process).
std::pair<DeviceSocketPtr, DeviceSocketPtr> make_memory_socket_pair(std::size_t capacity_bytes = 1 << 20);

}  // namespace phonewire
