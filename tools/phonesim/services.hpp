#pragma once

#include <cstdint>

namespace phonesim {

class Simulator;

// Registers the simple services every simulated phone offers: heartbeat (Marco/Polo), the
// Developer Mode service and the image mounter's queries.
void register_builtin_services(Simulator& simulator);

// Seconds a simulated phone announces between two heartbeats.
inline constexpr std::uint64_t kHeartbeatIntervalSeconds = 10;

}  // namespace phonesim
